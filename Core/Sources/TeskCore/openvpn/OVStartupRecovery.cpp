/*
 * Drives the leftover-tunnel check: inspected() turns the inspector's statuses into a state,
 * check() inspects and, at most once ever, adds the automatic stop, and stopAndCheck() runs the
 * user's stop. isChecking_ and isStopping together keep the two coroutines from overlapping.
 */
#include "TeskCore/openvpn/OVStartupRecovery.hpp"

#include <exception>
#include <ostream>

namespace tesk {

OVStartupRecovery::OVStartupRecovery(Inspect inspect, StopOwned stopOwned,
                                     bool automaticallyStopOnLaunch)
    : automaticallyStopOnLaunch_(automaticallyStopOnLaunch),
      inspect_(std::move(inspect)),
      stopOwned_(std::move(stopOwned)) {}

OVStartupRecovery::State OVStartupRecovery::stateFor(const std::vector<OVSystemStatus>& statuses) {
  if (statuses.empty()) return State::ready;
  // More than one configuration is failed whatever the statuses, even if all are disconnected.
  if (statuses.size() >= 2) return State::failed;
  const auto status = statuses.front();
  if (status == OVSystemStatus::invalid || status == OVSystemStatus::disconnected) {
    return State::ready;
  }
  return State::requiresStop;
}

Async<OVStartupRecovery::State> OVStartupRecovery::inspected() {
  auto statuses = co_await inspect_();
  co_return stateFor(statuses);
}

Async<void> OVStartupRecovery::check() {
  auto self = weak_from_this().lock();
  if (isStopping.value() || isChecking_) co_return;
  bool mayStop = false;
  // With automatic stopping on, only the first call may stop; later calls are skipped while ready
  // but still inspect from any other state.
  if (automaticallyStopOnLaunch_) {
    if (!automaticStopAttempted_) {
      mayStop = true;
    } else if (state.value() == State::ready) {
      co_return;
    }
  }
  // Set before the first await, so a failing first call still uses up the single automatic stop.
  automaticStopAttempted_ = true;
  isChecking_ = true;
  state = State::checking;

  std::exception_ptr failure;
  try {
    state = co_await inspected();
    if (mayStop && state.value() == State::requiresStop) {
      isStopping = true;
      // State goes back to checking while the stop runs, so requiresStop is not shown with a stop
      // underway.
      state = State::checking;
      co_await stopOwned_();
      state = co_await inspected();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) state = State::failed;  // the error itself is not shown
  isChecking_ = false;
  // Written only if set, so observers of the published flag see no change from a check that never
  // stopped.
  if (isStopping.value()) isStopping = false;
}

Async<void> OVStartupRecovery::stopAndCheck() {
  auto self = weak_from_this().lock();
  if (isStopping.value() || isChecking_ || state.value() != State::requiresStop) co_return;
  isStopping = true;  // the state stays requiresStop while the stop runs
  std::exception_ptr failure;
  try {
    co_await stopOwned_();
    state = co_await inspected();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) state = State::failed;
  isStopping = false;
}

const char* name(OVStartupRecovery::State state) noexcept {
  switch (state) {
    case OVStartupRecovery::State::checking:
      return "checking";
    case OVStartupRecovery::State::ready:
      return "ready";
    case OVStartupRecovery::State::requiresStop:
      return "requiresStop";
    case OVStartupRecovery::State::failed:
      return "failed";
  }
  return "failed";
}

std::ostream& operator<<(std::ostream& os, OVStartupRecovery::State state) {
  return os << name(state);
}

}  // namespace tesk
