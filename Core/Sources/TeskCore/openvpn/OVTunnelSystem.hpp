// The system side of a tunnel as the runtime sees it: install a plan, remove it afterwards.
#pragma once

#include <cstdint>

#include "TeskCore/openvpn/OVTunnelEndpoint.hpp"
#include "TeskCore/openvpn/OVTunnelPlan.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// Called on the runtime's executor only.
class OVTunnelSystem {
 public:
  virtual ~OVTunnelSystem() = default;

  // Installs the plan (addresses, routes, resolvers, the packet bridge) and returns the
  // descriptor the engine is to use as its tunnel device, with the started bridge behind it.
  // The system keeps owning that descriptor (its packet bridge closes it); the engine only
  // borrows it. Throws on failure.
  virtual Async<OVTunnelEndpoint> apply(OVTunnelPlan plan) = 0;

  // Removes what apply installed and closes the descriptor; called only after the engine's run
  // has ended. Succeeds at once when nothing is installed. Throws on failure (a later call may
  // try again).
  virtual Async<void> closeAfterEngineStopped() = 0;
};

}  // namespace tesk
