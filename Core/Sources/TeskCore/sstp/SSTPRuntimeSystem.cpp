/*
 * Connects the runtime to the sink: apply builds a settings record and hands it over, and clear
 * hands over none, which removes the settings.
 */
#include "TeskCore/sstp/SSTPRuntimeSystem.hpp"

#include "TeskCore/sstp/SSTPNetworkSettings.hpp"

namespace tesk {

Async<void> SSTPProviderRuntimeSystem::apply(const SSTPIPCP::Configuration& configuration,
                                             const std::string& serverIPv4, int mtu) {
  // A failure here propagates before the sink is called.
  std::optional<AppleTunnelSettings> settings =
      SSTPNetworkSettings::make(configuration, serverIPv4, mtu);
  co_await sink_->setTunnelNetworkSettings(std::move(settings));
}

Async<void> SSTPProviderRuntimeSystem::clear() {
  std::optional<AppleTunnelSettings> none;
  co_await sink_->setTunnelNetworkSettings(std::move(none));
}

}  // namespace tesk
