// A start-up check for a permission the user may have to approve first.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>

#include "TeskSupport/Executor.hpp"
#include "TeskSupport/Published.hpp"

namespace tesk {

// Main-thread object, observed through its published `state`. No operation fails towards its
// caller: a failing probe ends in `failed`, a failing approval returns to `needsApproval` (the
// errors are dropped). A call that finds the state it needs missing returns at once, so a second
// call while one runs (the state is `checking`) does nothing. When owned by std::shared_ptr, a
// running call keeps it alive until it returns.
class OVStartupPermission : public std::enable_shared_from_this<OVStartupPermission> {
 public:
  enum class State { idle, checking, needsApproval, ready, failed };

  // Whether the permission is granted already.
  using Probe = std::function<Async<bool>()>;
  // Asks for the permission; returns once it is granted.
  using Approval = std::function<Async<void>()>;

  Published<State> state{State::idle};

  // From idle (or, with `retry`, from failed): probes; true gives ready, false needsApproval.
  Async<void> check(Probe probe, bool retry);
  // Only from needsApproval: runs the approval; success gives ready.
  Async<void> approve(Approval action);
};

const char* name(OVStartupPermission::State state) noexcept;
std::ostream& operator<<(std::ostream& os, OVStartupPermission::State state);

}  // namespace tesk
