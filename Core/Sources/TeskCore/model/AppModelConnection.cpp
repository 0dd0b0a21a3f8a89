// The connection toggle, the sequence task that runs one connection strategy, and the stop task.

#include "TeskCore/membership/OVAdmissionProviding.hpp"
#include "TeskCore/membership/OVCentralAllocationProviding.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/model/AppModelText.hpp"
#include "TeskCore/openvpn/OVFailoverPolicy.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/PlatformError.hpp"
#include "TeskSupport/UserFacingError.hpp"

namespace tesk {

// Acts on the state the screens show, not on the coordinator's state. Connecting cancels the
// running sequence task, connected or cleanupRequired starts a stop task, and idle starts a new
// connection. Any recovery deferred to the next foreground is dropped first, so a press is never
// followed by that recovery.
void AppModel::toggleConnection() {
  recoveryOnForeground_.reset();
  // Does nothing without a coordinator or an admission provider, or while a logout runs.
  if (!connection_ || !admissionProvider() || isLoggingOut.value()) return;

  const ConnectionState shown = connectionState.value();
  // A manual stop makes onUnexpectedDisconnection and the recovery tasks stand down, and a pending
  // failover task is cancelled.
  if (shown == ConnectionState::connecting || shown == ConnectionState::connected ||
      shown == ConnectionState::cleanupRequired) {
    lifecycle_.notice("Home button requested stop or cancellation");
    manualStopRequested_ = true;
    if (recoveryTask_.valid()) recoveryTask_.cancel();
  }
  // While connecting, the stop is the cancellation of the sequence task itself. sequenceCancelled_
  // keeps onCoordinatorStateChange from showing connecting again while the task unwinds.
  if (shown == ConnectionState::connecting) {
    sequenceCancelled_ = true;
    connectionState = ConnectionState::stopping;
    if (connectionTask_.valid()) connectionTask_.cancel();
    return;
  }
  // A stop or a sequence that is still finishing makes the press a no-op, so no second task is
  // started over the first.
  if (connectionTask_.valid()) return;
  // Here the shown state is connected, cleanupRequired or stopping without a task, so a disconnect
  // is run.
  if (shown != ConnectionState::idle) {
    startStopTask();
    return;
  }
  startConnection();
}

void AppModel::startStopTask() {
  connectionState = ConnectionState::stopping;
  connectionError = std::nullopt;
  connectionTask_ = startTask(runStop(shared_from_this()));
}

// Holds the model strongly for the whole disconnect. Whatever the outcome, the shown state is
// resynced from the coordinator and the task slot is cleared, so the next toggle can start.
Async<void> AppModel::runStop(std::shared_ptr<AppModel> self) {
  auto coordinator = self->connection_;
  try {
    co_await coordinator->disconnect();
  } catch (...) {
    self->connectionError = connectionFailureText(std::current_exception());
  }
  self->connectionState = coordinator->state();
  self->connectionTask_ = {};
}

// Chooses the server list for one sequence. Candidates left by runFailover come first, then the
// failover policy's list when initial failover is allowed, otherwise only the selected server. For
// example, after a failover with recoveryCandidates_ = {b, c} the list is {b, c} and the recovery
// counters are kept.
void AppModel::startConnection() {
  if (!connectionEnabled()) {
    connectionError = std::string(membership().status == MembershipPresentation::Status::expired
                                      ? model_text::membershipExpired
                                      : model_text::membershipUnknown);
    return;
  }
  const auto& session = account.value();
  // Connecting needs a non-preview session on the ov transport with a server chosen.
  if (!session || session->isPreview || transport.value() != Transport::ov ||
      !selectedServerID.value()) {
    connectionError = OVFailure(OVFailure::Kind::unqualifiedServer).message();
    return;
  }
  const std::string selected = *selectedServerID.value();
  std::vector<std::string> candidates;
  const bool fromRecovery = recoveryCandidates_.has_value();
  if (fromRecovery) {
    candidates = *recoveryCandidates_;
  } else if (allowInitialFailover_) {
    candidates = OVFailoverPolicy::candidates(selected, servers());
  } else {
    candidates = {selected};
  }
  // Recovery candidates are consumed once, even when the list they give is empty.
  recoveryCandidates_.reset();
  // A connection started by the member resets the manual stop flag, the recovery count and the
  // recovery budget. A recovery run keeps them, so scheduleRecovery can refuse a second automatic
  // failover.
  if (!fromRecovery) {
    manualStopRequested_ = false;
    recoveryCount_ = 0;
    recoveryBudget_ = OVRecoveryBudget{};
  }
  // An empty list leaves the state unchanged and shows no error.
  if (candidates.empty()) return;

  const double startedAt = clock_.now();
  sequenceActive_ = true;
  sequenceCancelled_ = false;
  connectionState = ConnectionState::connecting;
  connectionError = std::nullopt;
  connectionTask_ = startTask(
      runSequence(shared_from_this(), selected, startedAt, std::move(candidates), fromRecovery));
}

// Watches the network path only for the life of the sequence. Central allocation is used only for
// runs the member started; a recovery run uses the capacity-aware or plain strategy with the given
// candidates.
Async<void> AppModel::runSequence(std::shared_ptr<AppModel> self, std::string selected,
                                  double startedAt, std::vector<std::string> candidates,
                                  bool fromRecovery) {
  std::weak_ptr<AppModel> weak = self;
  // The weak capture keeps the watcher from holding the model alive.
  self->pathWatcher_->start([weak] {
    if (auto model = weak.lock()) model->onPathChanged();
  });
  auto coordinator = self->connection_;
  std::exception_ptr failure;
  try {
    if (self->centralAllocationConnections_ && !fromRecovery) {
      auto central = self->allocationProvider();
      if (!central) throw OVFailure(OVFailure::Kind::unavailable);
      co_await self->connectCentral(central, selected, startedAt, false);
    } else if (self->capacityAwareConnections_) {
      co_await self->connectCapacityAware(self->admissionProvider(), selected, fromRecovery,
                                          candidates, startedAt);
    } else {
      co_await self->connectPlain(self->admissionProvider(), candidates);
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // The failure is settled before the watcher stops and before endSequence copies the
  // coordinator's final state.
  co_await settleSequenceFailure(self, coordinator, failure, true);
  self->pathWatcher_->stop();
  self->endSequence(*coordinator);
}

// A cancellation shows no error but disconnects a tunnel that came up before the cancellation
// landed. Any other failure is shown only when publishFailure is set, and a null failure does
// nothing.
Async<void> AppModel::settleSequenceFailure(std::shared_ptr<AppModel> self,
                                            std::shared_ptr<OVConnectionCoordinator> coordinator,
                                            std::exception_ptr failure, bool publishFailure) {
  if (failure && isCancellation(failure)) {
    if (coordinator->state() == ConnectionState::connected) {
      try {
        co_await coordinator->disconnect();
      } catch (...) {
        self->connectionError = connectionFailureText(std::current_exception());
      }
    }
  } else if (failure && publishFailure) {
    self->connectionError = connectionFailureText(failure);
  }
}

// Clears sequenceActive_ before publishing the state, so onCoordinatorStateChange stops remapping
// idle to connecting.
void AppModel::endSequence(const OVConnectionCoordinator& coordinator) {
  sequenceActive_ = false;
  connectionAttemptText = std::nullopt;
  connectionState = coordinator.state();
  connectionTask_ = {};
}

// Turns an exception into text. A user-facing error gives its own message; HTTP and platform
// errors append their kind, or their domain and code, to the fallback. For example, a platform
// error with domain D and code 7 reads as the fallback followed by " (D 7)".
std::string AppModel::connectionFailureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const UserFacingError& failure) {
    return failure.message();
  } catch (const platform::HttpError& failure) {
    return std::string(model_text::connectionFallback) + " (" +
           platform::HttpError::name(failure.kind()) + ")";
  } catch (const PlatformError& failure) {
    return std::string(model_text::connectionFallback) + " (" + failure.domain() + " " +
           std::to_string(failure.code()) + ")";
  } catch (...) {
    return model_text::connectionFallback;
  }
}

// Aborts only a sequence still trying to connect; a tunnel that is already up is left alone. The
// error is set here because settleSequenceFailure shows nothing for the cancellation that follows.
void AppModel::onPathChanged() {
  if (!sequenceActive_ || !connection_ || connection_->state() == ConnectionState::connected)
    return;
  sequenceCancelled_ = true;
  connectionState = ConnectionState::stopping;
  connectionError = std::string(model_text::networkChangedDuringAttempt);
  connectionTask_.cancel();
}

}  // namespace tesk
