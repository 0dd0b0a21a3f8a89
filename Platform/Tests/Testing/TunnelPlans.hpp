// The tunnel network plans that tests apply in namespaces of their own.
#pragma once

#include "TeskPlatform/tunnel/TunnelNetworkSettings.hpp"

namespace tesk::testing {

// A whole-traffic IPv4 tunnel: 10.8.0.2/24 with its resolver 10.8.0.1, the server 198.51.100.7.
inline platform::TunnelNetworkSettings fullTunnelPlan() {
  platform::TunnelNetworkSettings settings;
  settings.serverAddress = "198.51.100.7";
  settings.serverPort = 443;
  settings.mtu = 1400;
  settings.addresses = {{"10.8.0.2", 24}};
  settings.includedRoutes = {{"0.0.0.0", 0}};
  settings.resolvers = {"10.8.0.1"};
  return settings;
}

}  // namespace tesk::testing
