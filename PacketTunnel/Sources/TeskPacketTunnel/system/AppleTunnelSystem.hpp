// The tunnel runtime's way to the system: install a plan around the TUN device, remove it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/openvpn/AppleTunnelSettings.hpp"
#include "TeskCore/openvpn/OVPacketBridge.hpp"
#include "TeskCore/openvpn/OVTunnelSystem.hpp"
#include "TeskPacketTunnel/system/TunnelPlatformAccess.hpp"

namespace tesk {

// Serves one start of its provider, which it holds weakly. apply(): the plan's settings (with
// the server's TCP port from the material, which the leak blocking lets through), a packet
// bridge over the provider's flow, the settings installed, the bridge started and returned with
// its engine descriptor; at most one plan per adapter. closeAfterEngineStopped(): the settings
// removed, then the bridge closed; a failed removal keeps the bridge for the next try. The
// resolvers installed last are kept for the DNS-health probes. Main thread; `failed` (the
// bridge's relay failure action) may run on any thread.
class AppleTunnelSystem final : public OVTunnelSystem {
 public:
  AppleTunnelSystem(std::weak_ptr<TunnelPlatformAccess> provider, std::uint16_t serverPort,
                    std::function<void()> failed);

  Async<OVTunnelEndpoint> apply(OVTunnelPlan plan) override;
  Async<void> closeAfterEngineStopped() override;

  const std::vector<std::string>& installedResolvers() const { return installedResolvers_; }
  // The bridge while one is stored (traffic requests ask it).
  std::shared_ptr<OVPacketBridge> bridge() const { return bridge_; }

  // The Linux settings for the checked platform settings and the server's port.
  static platform::TunnelNetworkSettings linuxSettings(const AppleTunnelSettings& settings,
                                                       std::uint16_t serverPort);

 private:
  std::weak_ptr<TunnelPlatformAccess> provider_;
  std::uint16_t serverPort_;
  std::function<void()> failed_;
  std::shared_ptr<OVPacketBridge> bridge_;
  std::vector<std::string> installedResolvers_;
};

}  // namespace tesk
