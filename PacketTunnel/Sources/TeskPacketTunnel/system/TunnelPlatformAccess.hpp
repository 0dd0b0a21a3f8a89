// What the tunnel system adapter needs of its provider: the packet flow and the settings call.
#pragma once

#include <memory>
#include <optional>

#include "TeskPlatform/tunnel/PacketFlow.hpp"
#include "TeskPlatform/tunnel/TunnelNetworkSettings.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// The provider's platform side. Main thread.
class TunnelPlatformAccess {
 public:
  virtual ~TunnelPlatformAccess() = default;
  // The tunnel device's flow, opened on first use; throws when the device cannot be made.
  virtual std::shared_ptr<platform::PacketFlow> packetFlow() = 0;
  // Installs the settings around the flow's device, or with none removes what was installed.
  // Throws the layer's failure.
  virtual Async<void> setTunnelNetworkSettings(
      std::optional<platform::TunnelNetworkSettings> settings) = 0;
};

}  // namespace tesk
