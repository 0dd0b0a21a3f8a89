/*
 * Turns a tunnel plan into Linux network settings, installs them through a provider it holds
 * weakly, and runs a packet bridge over that provider's packet flow. apply and
 * closeAfterEngineStopped form a pair: a set bridge_ means the settings are applied, and close
 * removes the settings, forgets the resolvers and drops the bridge.
 */
#include "TeskPacketTunnel/system/AppleTunnelSystem.hpp"

#include <utility>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPacketTunnel/system/AppleOVPacketFlow.hpp"

namespace tesk {

AppleTunnelSystem::AppleTunnelSystem(std::weak_ptr<TunnelPlatformAccess> provider,
                                     std::uint16_t serverPort, std::function<void()> failed)
    : provider_(std::move(provider)), serverPort_(serverPort), failed_(std::move(failed)) {}

// IPv4 masks are turned into prefix lengths, while IPv6 prefix lengths pass through. at(i) throws
// if there are fewer masks or lengths than addresses.
platform::TunnelNetworkSettings AppleTunnelSystem::linuxSettings(
    const AppleTunnelSettings& settings, std::uint16_t serverPort) {
  platform::TunnelNetworkSettings out;
  out.serverAddress = settings.tunnelRemoteAddress;
  out.serverPort = serverPort;
  out.mtu = static_cast<int>(settings.mtu);
  auto v4 = [](const std::string& address, const std::string& mask) {
    return platform::IPPrefix{address, platform::TunnelNetworkSettings::prefixLengthOfMask(mask)};
  };
  if (settings.ipv4) {
    const auto& s = *settings.ipv4;
    for (std::size_t i = 0; i < s.addresses.size(); ++i) {
      out.addresses.push_back(v4(s.addresses[i], s.subnetMasks.at(i)));
    }
    for (const auto& r : s.includedRoutes)
      out.includedRoutes.push_back(v4(r.destination, r.subnetMask));
    for (const auto& r : s.excludedRoutes)
      out.excludedRoutes.push_back(v4(r.destination, r.subnetMask));
  }
  if (settings.ipv6) {
    const auto& s = *settings.ipv6;
    for (std::size_t i = 0; i < s.addresses.size(); ++i) {
      out.addresses.push_back({s.addresses[i], static_cast<int>(s.prefixLengths.at(i))});
    }
    for (const auto& r : s.includedRoutes) {
      out.includedRoutes.push_back({r.destination, static_cast<int>(r.prefixLength)});
    }
    for (const auto& r : s.excludedRoutes) {
      out.excludedRoutes.push_back({r.destination, static_cast<int>(r.prefixLength)});
    }
  }
  out.resolvers = settings.dns.servers;
  return out;
}

Async<OVTunnelEndpoint> AppleTunnelSystem::apply(OVTunnelPlan plan) {
  auto provider = provider_.lock();
  // A second apply before closeAfterEngineStopped is refused, as is an apply after the provider is
  // gone.
  if (!provider || bridge_) throw OVFailure(OVFailure::Kind::unavailable);
  const AppleTunnelSettings settings = AppleTunnelSettings::make(plan);
  const platform::TunnelNetworkSettings linux = linuxSettings(settings, serverPort_);
  auto flow = std::make_shared<AppleOVPacketFlow>(provider->packetFlow());
  bridge_ = std::make_shared<OVPacketBridge>(flow, failed_);
  co_await provider->setTunnelNetworkSettings(linux);
  // The resolvers are recorded only once the settings are in place, so DNS checks probe only
  // installed resolvers.
  installedResolvers_ = linux.resolvers;
  bridge_->start();
  co_return OVTunnelEndpoint{bridge_->engineDescriptor(), bridge_};
}

Async<void> AppleTunnelSystem::closeAfterEngineStopped() {
  // Closing without a prior apply does nothing.
  if (!bridge_) co_return;
  auto provider = provider_.lock();
  // With the provider gone the settings cannot be removed, so bridge_ stays set.
  if (!provider) throw OVFailure(OVFailure::Kind::cleanupFailed);
  co_await provider->setTunnelNetworkSettings(std::nullopt);
  installedResolvers_.clear();
  bridge_->closeAfterEngineStopped();
  bridge_.reset();
}

}  // namespace tesk
