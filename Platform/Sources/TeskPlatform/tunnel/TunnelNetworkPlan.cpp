/*
 * Validates tunnel settings into a plan of parsed addresses and masked routes, then derives the
 * ordered route list from it. check() comes first: routes() reads the plan's fields and indexes
 * excludedPaths in step with excluded, so both must have the same length. Any invalid text or
 * family mismatch throws TunnelNetworkError (settings, EINVAL) before anything reaches the system.
 */
#include "TeskPlatform/tunnel/TunnelNetworkPlan.hpp"

#include <errno.h>

#include <algorithm>
#include <string>

#include "TeskPlatform/tunnel/TunnelNetworkError.hpp"

namespace tesk::platform {

namespace {

[[noreturn]] void invalid() {
  throw TunnelNetworkError(TunnelNetworkStep::settings, EINVAL);
}

// Routes pass mask=true and go through masked(); tunnel addresses pass false and keep their host
// part. The length is bounded by the parsed family's maxPrefix, so /33 on IPv4 is refused.
IPPrefix canonical(const IPPrefix& prefix, bool mask) {
  const auto address = IPAddress::parse(prefix.address);
  if (!address || prefix.prefixLength < 0 || prefix.prefixLength > address->maxPrefix()) {
    invalid();
  }
  return {(mask ? address->masked(prefix.prefixLength) : *address).text(), prefix.prefixLength};
}

// Only called on text that already parsed as an address, where a colon can only mean IPv6.
bool isIPv4(const std::string& text) {
  return text.find(':') == std::string::npos;
}

// 0/1 + 128/1, or ::/1 + 8000::/1: together they cover everything and beat any default route.
std::vector<IPPrefix> halves(bool ipv4) {
  if (ipv4) return {{"0.0.0.0", 1}, {"128.0.0.0", 1}};
  return {{"::", 1}, {"8000::", 1}};
}

}  // namespace

TunnelNetworkPlan TunnelNetworkPlan::check(const TunnelNetworkSettings& settings,
                                           const TunnelDevice& device) {
  TunnelNetworkPlan plan;
  const auto server = IPAddress::parse(settings.serverAddress);
  // A device index of 0 or below, an MTU of 0 or below, an unparsable server or an empty address
  // list each make the whole plan invalid.
  if (!server || device.index <= 0 || settings.mtu <= 0 || settings.addresses.empty()) invalid();
  plan.server = *server;
  for (const IPPrefix& address : settings.addresses) {
    plan.addresses.push_back(canonical(address, false));
    (isIPv4(plan.addresses.back().address) ? plan.ipv4 : plan.ipv6) = true;
  }
  // The family flags come only from the tunnel addresses, so a route or resolver of a family
  // without an address is refused.
  auto familyPresent = [&](const std::string& text) {
    return isIPv4(text) ? plan.ipv4 : plan.ipv6;
  };
  for (const IPPrefix& route : settings.includedRoutes) {
    plan.included.push_back(canonical(route, true));
    if (!familyPresent(plan.included.back().address)) invalid();
  }
  for (const IPPrefix& route : settings.excludedRoutes) {
    plan.excluded.push_back(canonical(route, true));
    if (!familyPresent(plan.excluded.back().address)) invalid();
  }
  for (const std::string& resolver : settings.resolvers) {
    if (!IPAddress::parse(resolver) || !familyPresent(resolver)) invalid();
  }
  return plan;
}

std::vector<TunnelRoute> TunnelNetworkPlan::routes(
    const TunnelDevice& device, const RoutePath& serverPath,
    const std::vector<std::optional<RoutePath>>& excludedPaths) const {
  std::vector<TunnelRoute> routes;
  // Drops exact duplicates (same prefix, kind, gateway and interface), keeping the first. Earlier
  // routes therefore win: an excluded prefix equal to the server's host route and path goes in
  // once, at the server's place.
  auto add = [&](TunnelRoute route) {
    if (std::find(routes.begin(), routes.end(), route) == routes.end()) routes.push_back(route);
  };
  add({{server.text(), server.maxPrefix()},
       TunnelRoute::Kind::unicast,
       serverPath.gateway,
       serverPath.interfaceIndex});
  for (std::size_t i = 0; i < excluded.size(); ++i) {
    // No pre-tunnel route: the prefix was unreachable before, and stays out of the tunnel's
    // routes only through the leak blocking.
    if (!excludedPaths[i] || excludedPaths[i]->interfaceIndex == device.index) continue;
    add({excluded[i], TunnelRoute::Kind::unicast, excludedPaths[i]->gateway,
         excludedPaths[i]->interfaceIndex});
  }
  // The halves go in for every family that has a tunnel address, whether or not a /0 was among the
  // included routes.
  for (bool family4 : {true, false}) {
    if (!(family4 ? ipv4 : ipv6)) continue;
    for (const IPPrefix& half : halves(family4)) {
      add({half, TunnelRoute::Kind::unicast, "", device.index});
    }
  }
  for (const IPPrefix& route : included) {
    if (route.prefixLength == 0) continue;  // the halves stand for it
    add({route, TunnelRoute::Kind::unicast, "", device.index});
  }
  // A family without a tunnel address gets unreachable halves instead; IPv6 ones are skipped when
  // hostIPv6 is false. For example, an IPv4-only tunnel on an IPv6 host adds ::/1 and 8000::/1 as
  // unreachable.
  for (bool family4 : {true, false}) {
    if (family4 ? ipv4 : ipv6) continue;
    if (!family4 && !hostIPv6) continue;
    for (const IPPrefix& half : halves(family4)) add({half, TunnelRoute::Kind::unreachable, "", 0});
  }
  return routes;
}

}  // namespace tesk::platform
