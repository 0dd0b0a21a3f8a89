/*
 * Turns a pushed configuration into one pass over a tunnel builder's calls, in the order the
 * header gives. Each call's boolean result is checked at once. The first false ends the pass
 * through refuse, which marks the result Refused and names the call in info, so no later call
 * runs. Only when every call passes is establish invoked, and its descriptor, or its failure,
 * decides the final kind. The result also carries the MTU handed to the builder and whether it was
 * lowered.
 */
#include "ovpn/TunSetup.hpp"

#include <sys/socket.h>

namespace ovpn {

TunSetupResult runTunSetup(TunBuilderBase& b, const PushOptions& o,
                           const std::string& remoteAddress, bool remoteIpv6,
                           const std::string& sessionName) {
  TunSetupResult r;
  // Returns a copy of r, so an MTU already chosen stays in the refused result; before the MTU step
  // it is still 0.
  auto refuse = [&](std::string call) {
    r.kind = TunSetupResult::Kind::Refused;
    r.info = "tunnel builder refused " + call;
    return r;
  };
  if (!b.tun_builder_new()) return refuse("new");
  if (o.routeMetric && !b.tun_builder_set_route_metric_default(*o.routeMetric)) {
    return refuse("set_route_metric_default");
  }
  // Pointers to the two optional addresses keep IPv4 before IPv6; an absent one is skipped, not
  // refused.
  for (const auto* a : {&o.ipv4, &o.ipv6}) {
    if (!*a) continue;
    const PushedAddress& addr = **a;
    if (!b.tun_builder_add_address(addr.address, addr.prefixLength, addr.gateway, addr.ipv6,
                                   addr.net30)) {
      return refuse("add_address " + addr.address);
    }
  }
  for (const auto& route : o.routes) {
    bool ok = route.exclude
                  ? b.tun_builder_exclude_route(route.address, route.prefixLength, -1, route.ipv6)
                  : b.tun_builder_add_route(route.address, route.prefixLength, -1, route.ipv6);
    if (!ok) return refuse("route " + route.address);
  }
  if (o.redirectGateway) {
    // A family is redirected only with its own pushed address and its flag; e.g. redirectIpv6
    // without an IPv6 address passes v6 as false.
    bool v4 = o.ipv4.has_value() && o.redirectIpv4;
    bool v6 = o.ipv6.has_value() && o.redirectIpv6;
    if (!b.tun_builder_reroute_gw(v4, v6, o.redirectFlags)) return refuse("reroute_gw");
  }
  if (o.dnsPushed && !b.tun_builder_set_dns_options(o.dns)) return refuse("set_dns_options");
  if (o.blockOutsideDns && !b.tun_builder_set_allow_local_dns(false)) {
    return refuse("set_allow_local_dns");
  }
  if (o.blockIpv6 && !b.tun_builder_set_allow_family(AF_INET6, false)) {
    return refuse("set_allow_family");
  }
  for (const auto& host : o.proxyBypass) {
    if (!b.tun_builder_add_proxy_bypass(host)) return refuse("add_proxy_bypass " + host);
  }
  if (o.proxyAutoConfigUrl && !b.tun_builder_set_proxy_auto_config_url(*o.proxyAutoConfigUrl)) {
    return refuse("set_proxy_auto_config_url");
  }
  if (o.proxyHttp && !b.tun_builder_set_proxy_http(o.proxyHttp->host, o.proxyHttp->port)) {
    return refuse("set_proxy_http");
  }
  if (o.proxyHttps && !b.tun_builder_set_proxy_https(o.proxyHttps->host, o.proxyHttps->port)) {
    return refuse("set_proxy_https");
  }
  for (const auto& address : o.winsServers) {
    if (!b.tun_builder_add_wins_server(address)) return refuse("add_wins_server " + address);
  }
  if (!b.tun_builder_set_remote_address(remoteAddress, remoteIpv6)) {
    return refuse("set_remote_address");
  }
  if (!b.tun_builder_set_layer(3)) return refuse("set_layer");
  // A larger pushed MTU would be accepted here and then dropped packet by
  // packet: give the tunnel the largest MTU the link carries instead.
  r.mtu = o.tunMtu.value_or(1500);
  // The cast keeps the comparison signed; otherwise the int would be converted to the unsigned
  // size type before comparing.
  if (r.mtu > static_cast<int>(kMaxTunMtu)) {
    r.mtu = static_cast<int>(kMaxTunMtu);
    r.mtuClamped = true;
  }
  if (!b.tun_builder_set_mtu(r.mtu)) return refuse("set_mtu");
  if (!b.tun_builder_set_session_name(sessionName)) return refuse("set_session_name");
  int fd = b.tun_builder_establish();
  // A negative descriptor is a kind of its own, apart from a refusal, so the caller can tell that
  // every setting was accepted but the tunnel did not come up.
  if (fd < 0) {
    r.kind = TunSetupResult::Kind::EstablishFailed;
    r.info = "tunnel builder could not establish the tunnel";
    return r;
  }
  r.kind = TunSetupResult::Kind::Established;
  r.descriptor = fd;
  return r;
}

}  // namespace ovpn
