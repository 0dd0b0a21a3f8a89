/*
 * Plays the tunnel system for tests, leaving every result in the public fields the test reads
 * back.
 */
#include "Testing/FakeOVTunnelSystem.hpp"

#include <stdexcept>

namespace tesk::testing {

Async<OVTunnelEndpoint> FakeOVTunnelSystem::apply(OVTunnelPlan plan) {
  plans.push_back(std::move(plan));
  if (holdApply) {
    auto hold = *holdApply;
    co_await hold.wait();
  }
  if (applyError) std::rethrow_exception(applyError);
  // Checked after the hold and applyError, so a second apply still records its plan first.
  if (bridge) throw std::logic_error("a second apply");
  bridge = std::make_shared<OVPacketBridge>(flow, [this] { ++bridgeFailures; });
  bridge->start();
  co_return OVTunnelEndpoint{bridge->engineDescriptor(), bridge};
}

Async<void> FakeOVTunnelSystem::closeAfterEngineStopped() {
  ++closeCalls;
  if (closeFailures > 0) {
    --closeFailures;
    throw std::runtime_error("the system refused to remove the settings");
  }
  // With no bridge, as on a repeated close, the call is only counted.
  if (bridge) {
    bridge->closeAfterEngineStopped();
    bridge.reset();
  }
  co_return;
}

}  // namespace tesk::testing
