// The start-up check for a tunnel of this application left over from an earlier run, with one
// automatic stop and the user's stop-and-check.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <vector>

#include "TeskCore/openvpn/OVSystemStatus.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/Published.hpp"

namespace tesk {

// Main-thread object, observed through its published `state` and `isStopping`. No operation
// fails towards its caller: failures end in state `failed` with both flags cleared. A second
// call while one runs returns at once instead of waiting. When owned by std::shared_ptr, a
// running call keeps it alive until it returns.
class OVStartupRecovery : public std::enable_shared_from_this<OVStartupRecovery> {
 public:
  enum class State { checking, ready, requiresStop, failed };

  // The statuses of this application's own VPN configurations, one per configuration.
  using Inspect = std::function<Async<std::vector<OVSystemStatus>>()>;
  // Stops this application's own tunnel and waits until it is down.
  using StopOwned = std::function<Async<void>()>;

  OVStartupRecovery(Inspect inspect, StopOwned stopOwned, bool automaticallyStopOnLaunch);

  Published<State> state{State::checking};
  Published<bool> isStopping{false};

  bool isChecking() const { return isChecking_; }
  bool automaticStopAttempted() const { return automaticStopAttempted_; }

  // Inspects; the first check (with automatic stopping on) also stops a leftover tunnel once
  // and inspects again. With automatic stopping on, a later check while ready does nothing.
  Async<void> check();
  // Only while requiresStop and nothing runs: stops, then inspects again.
  Async<void> stopAndCheck();

  // empty, or one invalid/disconnected: ready; one other: requiresStop; two or more: failed.
  static State stateFor(const std::vector<OVSystemStatus>& statuses);

 private:
  Async<State> inspected();

  bool isChecking_ = false;
  bool automaticStopAttempted_ = false;
  bool automaticallyStopOnLaunch_;
  Inspect inspect_;
  StopOwned stopOwned_;
};

const char* name(OVStartupRecovery::State state) noexcept;
std::ostream& operator<<(std::ostream& os, OVStartupRecovery::State state);

}  // namespace tesk
