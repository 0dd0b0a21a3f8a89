// The three steps that take the application's system parts back out, run in order.
#pragma once

#include <functional>
#include <iosfwd>

#include "TeskSupport/Executor.hpp"

namespace tesk {

// removed: the service is gone. restartRequired: it is finished at the next restart.
enum class DirectUninstallOutcome { removed, restartRequired };
std::ostream& operator<<(std::ostream& os, DirectUninstallOutcome outcome);

struct DirectUninstallPlan {
  std::function<Async<void>()> stopOwnedTunnel;
  std::function<Async<DirectUninstallOutcome>()> deactivateOwnedExtension;
  std::function<Async<void>()> removeOwnedPreferences;

  // Runs the steps in order and returns the deactivation's outcome. The first failure ends the
  // run and is thrown: the configuration is removed only after the service's removal was
  // answered.
  Async<DirectUninstallOutcome> run() const;
};

}  // namespace tesk
