#include "TeskMac/app/MacComposition.hpp"

namespace tesk {

MacOVViewParts buildMacParts(const AppEnvironment& environment, Executor executor) {
  MacOVViewParts parts;
  parts.startup = StartupPreparation::make(executor, environment.pathMonitors);
  // Until the tunnel client is composed here, this application owns no configuration.
  parts.recovery = std::make_shared<OVStartupRecovery>(
      []() -> Async<std::vector<OVSystemStatus>> { co_return std::vector<OVSystemStatus>{}; },
      []() -> Async<void> { co_return; }, true);
  parts.stopOwned = []() -> Async<void> { co_return; };
  return parts;
}

}  // namespace tesk
