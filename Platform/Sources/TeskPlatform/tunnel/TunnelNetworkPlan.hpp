// One tunnel's settings checked and in canonical form, and the routes they make.
#pragma once

#include <optional>
#include <vector>

#include "TeskPlatform/tunnel/IPAddress.hpp"
#include "TeskPlatform/tunnel/RouteTable.hpp"
#include "TeskPlatform/tunnel/TunnelNetwork.hpp"
#include "TeskPlatform/tunnel/TunnelNetworkSettings.hpp"

namespace tesk::platform {

struct TunnelNetworkPlan {
  IPAddress server;
  std::vector<IPPrefix> addresses;
  std::vector<IPPrefix> included;  // masked, canonical
  std::vector<IPPrefix> excluded;  // masked, canonical
  bool ipv4 = false;
  bool ipv6 = false;
  bool hostIPv6 = true;  // false: the kernel has no IPv6, so there is no IPv6 to hold back

  // Throws TunnelNetworkError(settings, EINVAL) for settings no tunnel can have: an address or
  // prefix that is none, a route or resolver of a family the tunnel has no address of, no
  // address at all, no device or MTU.
  static TunnelNetworkPlan check(const TunnelNetworkSettings& settings, const TunnelDevice& device);

  // The routes of the tunnel, in installation order: the server's host route and the excluded
  // prefixes via their pre-tunnel paths (`excludedPaths`, one for each of `excluded`), then the
  // tunnel's routes, then unreachable halves for a family the tunnel does not carry.
  std::vector<TunnelRoute> routes(const TunnelDevice& device, const RoutePath& serverPath,
                                  const std::vector<std::optional<RoutePath>>& excludedPaths) const;
};

}  // namespace tesk::platform
