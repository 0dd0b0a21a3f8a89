// Recovery after an interruption: a reconnect through central allocation after a network
// transition, or a failover to another server after a transient loss.

#include <utility>

#include "TeskCore/membership/OVCentralAllocationProviding.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/model/AppModelText.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

namespace {
// Seconds waited before either kind of automatic reconnect; the value is also shown in the attempt
// text.
constexpr int recoveryDelay = 15;
}  // namespace

// Starts only when the coordinator is idle, no connection task runs, a server is selected and
// central allocation is available. The member must not have stopped, be logging out or have lost
// access. Connecting is shown at once, through the pause.
void AppModel::recoverAfterNetworkTransition() {
  if (manualStopRequested_ || isLoggingOut.value() || accessRevoked.value() ||
      !connectionEnabled() || !connection_ || connection_->state() != ConnectionState::idle ||
      connectionTask_.valid() || !selectedServerID.value() || !allocationProvider())
    return;
  sequenceActive_ = true;
  sequenceCancelled_ = false;
  connectionError = std::nullopt;
  connectionAttemptText = std::to_string(recoveryDelay) + "초 후 자동 재연결을 시도합니다.";
  connectionState = ConnectionState::connecting;
  connectionTask_ =
      startTask(runTransitionRecovery(shared_from_this(), *selectedServerID.value(), loginID_));
}

// The conditions are checked again after the pause, since the member may have stopped, logged out
// or signed in again. Any such change becomes a cancellation, which shows no error.
Async<void> AppModel::runTransitionRecovery(std::shared_ptr<AppModel> self, std::string selected,
                                            std::string generation) {
  auto coordinator = self->connection_;
  std::exception_ptr failure;
  try {
    co_await self->recoveryPause_(recoveryDelay);
    co_await checkCancellation();
    if (self->loginID_ != generation || self->manualStopRequested_ || self->isLoggingOut.value() ||
        self->accessRevoked.value() || !self->connectionEnabled() ||
        coordinator->state() != ConnectionState::idle)
      throw CancellationError();
    co_await self->connectCentral(self->allocationProvider(), selected, self->clock_.now(), true);
  } catch (...) {
    failure = std::current_exception();
  }

  // A failure after the member stopped the connection is theirs, not one to show.
  co_await settleSequenceFailure(self, coordinator, failure, !self->manualStopRequested_);
  self->endSequence(*coordinator);
}

// Only a transient transport loss on an idle coordinator qualifies. One failover is allowed per
// connection the member started, because only startConnection resets recoveryCount_, and the
// budget must also allow it.
void AppModel::scheduleRecovery(OVInterruption interruption) {
  if (!automaticRecovery_ || manualStopRequested_ || isLoggingOut.value() || !account.value() ||
      interruption != OVInterruption::transientTransport || !connection_ ||
      connection_->state() != ConnectionState::idle || recoveryTask_.valid())
    return;
  if (recoveryCount_ != 0 || !recoveryBudget_.consume(clock_.now())) {
    connectionError = std::string(model_text::recoveriesExceeded);
    return;
  }
  // Candidates are every other server that offers openvpn; a server with no protocol list counts
  // as eligible.
  std::vector<std::string> candidates;
  for (const auto& server : servers()) {
    if (selectedServerID.value() && server.id == *selectedServerID.value()) continue;
    if (server.protocols) {
      bool openvpn = false;
      for (const auto& protocol : *server.protocols) openvpn = openvpn || protocol == "openvpn";
      if (!openvpn) continue;
    }
    candidates.push_back(server.id);
  }
  // Fisher-Yates with the model's random source.
  for (std::size_t i = candidates.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(random_(i));
    std::swap(candidates[i - 1], candidates[j]);
  }
  if (candidates.empty()) {
    connectionError = std::string(model_text::noOtherServer);
    return;
  }
  recoveryCount_ += 1;
  connectionAttemptText = std::string("다른 서버로 자동 재연결을 준비하고 있습니다.");
  connectionState = ConnectionState::connecting;
  recoveryTask_ = startTask(runFailover(weak_from_this(), connection_, std::move(candidates)));
}

// Holds only a weak model pointer across the pause and the network wait. On success it hands the
// shuffled list to startConnection through recoveryCandidates_. The task slot is cleared and idle
// is shown first, so toggleConnection takes the start path.
Async<void> AppModel::runFailover(std::weak_ptr<AppModel> weak,
                                  std::shared_ptr<OVConnectionCoordinator> coordinator,
                                  std::vector<std::string> candidates) {
  std::exception_ptr failure;
  try {
    RecoveryPause pause;
    {
      auto self = weak.lock();
      if (!self) co_return;
      pause = self->recoveryPause_;
    }
    co_await pause(recoveryDelay);
    co_await coordinator->waitForRecoveryNetwork();
    co_await checkCancellation();
    auto self = weak.lock();
    if (!self) co_return;
    // A stop, a logout, a sign-out or a coordinator that is no longer idle ends the failover as a
    // cancellation.
    if (self->manualStopRequested_ || self->isLoggingOut.value() || !self->account.value() ||
        coordinator->state() != ConnectionState::idle)
      throw CancellationError();
    self->recoveryCandidates_ = std::move(candidates);
    self->recoveryTask_ = {};
    self->connectionState = ConnectionState::idle;
    self->toggleConnection();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = weak.lock();
  if (!self) co_return;
  self->recoveryTask_ = {};
  self->connectionAttemptText = std::nullopt;
  self->connectionState = coordinator->state();
  // A cancellation ends quietly; any other failure shows the failover error.
  if (!isCancellation(failure)) self->connectionError = std::string(model_text::failoverFailed);
}

}  // namespace tesk
