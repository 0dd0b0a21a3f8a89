// A tunnel system for tests: installs a real packet bridge over a socket-pair flow.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "TeskCore/openvpn/OVPacketBridge.hpp"
#include "TeskCore/openvpn/OVTunnelSystem.hpp"
#include "TeskSupport/OneShot.hpp"
#include "Testing/SocketPairOVPacketFlow.hpp"

namespace tesk::testing {

// Used on the runtime's executor only. apply records the plan, optionally waits for `holdApply`
// to be resumed by the test, then fails with `applyError` or creates and arms a packet bridge
// and returns it with its engine descriptor, for the engine to serve on its loop.
// closeAfterEngineStopped fails while `closeFailures` is above zero (counting down), else closes
// the bridge.
class FakeOVTunnelSystem final : public OVTunnelSystem {
 public:
  Async<OVTunnelEndpoint> apply(OVTunnelPlan plan) override;
  Async<void> closeAfterEngineStopped() override;

  std::vector<OVTunnelPlan> plans;
  int closeCalls = 0;
  int closeFailures = 0;
  std::exception_ptr applyError;
  std::optional<OneShot<bool>> holdApply;
  std::shared_ptr<SocketPairOVPacketFlow> flow = std::make_shared<SocketPairOVPacketFlow>();
  std::shared_ptr<OVPacketBridge> bridge;
  int bridgeFailures = 0;  // written by the bridge's failure thread; read after joins only
};

}  // namespace tesk::testing
