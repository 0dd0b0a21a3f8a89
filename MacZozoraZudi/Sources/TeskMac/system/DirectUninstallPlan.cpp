/*
 * Runs the three plan steps in sequence; an exception from any step propagates and skips the
 * remaining ones.
 */
#include "TeskMac/system/DirectUninstallPlan.hpp"

#include <ostream>

namespace tesk {

std::ostream& operator<<(std::ostream& os, DirectUninstallOutcome outcome) {
  return os << (outcome == DirectUninstallOutcome::removed ? "removed" : "restartRequired");
}

Async<DirectUninstallOutcome> DirectUninstallPlan::run() const {
  // The copy lives in the coroutine frame, so the steps outlive the caller's plan.
  const auto plan = *this;  // the steps stay alive while they run
  co_await plan.stopOwnedTunnel();
  const auto outcome = co_await plan.deactivateOwnedExtension();
  co_await plan.removeOwnedPreferences();
  co_return outcome;
}

}  // namespace tesk
