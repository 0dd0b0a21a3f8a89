// The coordinator's state as the screens see it, the foreground and input notes.

#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/model/AppModelText.hpp"

namespace tesk {

// Maps each coordinator state to the shown state. connectedAt is stamped on the first move into
// connected and cleared on idle or cleanupRequired. Leaving a shown connected state for idle,
// stopping or cleanupRequired reports a lost connection.
void AppModel::onCoordinatorStateChange(ConnectionState state) {
  updateTrafficMonitoring(state);

  const ConnectionState shown = connectionState.value();
  if (state == ConnectionState::connected && shown != ConnectionState::connected) {
    connectedAt = wallClock_();
    interruptedConnection = false;
  } else if (state == ConnectionState::idle || state == ConnectionState::cleanupRequired) {
    connectedAt = std::nullopt;
  }

  if (shown == ConnectionState::connected &&
      (state == ConnectionState::idle || state == ConnectionState::stopping ||
       state == ConnectionState::cleanupRequired))
    connectionError = std::string(model_text::connectionLost);

  if (state == ConnectionState::connected) {
    if (sequenceActive_) return;  // the sequence publishes its outcome itself
    // A tunnel that comes up again after cleanupRequired clears the cleanup error.
    if (shown == ConnectionState::cleanupRequired) connectionError = std::nullopt;
  }

  // While a manual stop task runs, an idle coordinator still shows stopping until runStop
  // finishes. During an active, uncancelled sequence, idle and stopping between attempts show as
  // connecting.
  if (state == ConnectionState::idle && manualStopRequested_ && connectionTask_.valid()) {
    connectionState = ConnectionState::stopping;
  } else if (sequenceActive_ && !sequenceCancelled_ &&
             (state == ConnectionState::idle || state == ConnectionState::stopping)) {
    connectionState = ConnectionState::connecting;
  } else {
    connectionState = state;
  }
}

// Ignored after a manual stop, during logout or when signed out. With central allocation, any
// interruption other than blocked leads to a reconnect after the network transition; if sleep lost
// the transport in the background, that reconnect waits for the next foreground. Otherwise
// automatic recovery schedules a failover.
void AppModel::onUnexpectedDisconnection(OVInterruption interruption) {
  if (manualStopRequested_ || isLoggingOut.value() || !account.value()) return;
  interruptedConnection = true;
  if (centralAllocationConnections_ && interruption != OVInterruption::blocked) {
    if (interruption == OVInterruption::sleepTransportLoss && !isForeground_) {
      recoveryOnForeground_ = loginID_;
    } else {
      recoverAfterNetworkTransition();
    }
  } else if (automaticRecovery_) {
    scheduleRecovery(interruption);
  }
}

void AppModel::setForeground(bool active) {
  isForeground_ = active;
  if (!active) return;
  lastActivity_ = clock_.now();
  // The deferred recovery runs only if it was recorded for the current login, and the exchange
  // clears it in every case.
  auto deferred = std::exchange(recoveryOnForeground_, std::nullopt);
  if (deferred && *deferred == loginID_) recoverAfterNetworkTransition();
}

void AppModel::recordUserActivity() {
  lastActivity_ = clock_.now();
}

}  // namespace tesk
