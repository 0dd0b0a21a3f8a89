// Turns the IPCP result into the tunnel's network settings: full IPv4 tunnel with the server left
// outside, IPv6 captured, the negotiated DNS servers for every domain.
#pragma once

#include <string_view>

#include "TeskCore/openvpn/AppleTunnelSettings.hpp"
#include "TeskCore/sstp/SSTPIPCP.hpp"

namespace tesk {

struct SSTPNetworkSettings {
  // The address as a /32, the IPv4 default route with `serverIPv4`/32 excluded, the fixed
  // unique-local IPv6 address fd00:a7c2:1::1/128 with the IPv6 default route (so IPv6 goes into
  // the tunnel, where the packet bridge drops it), the DNS servers in order for all domains and
  // `mtu`. Throws SSTPPPPError(malformed) unless the address, peer address, server and DNS
  // servers are acceptable dotted quads, the address differs from the server, there are 1 or 2
  // DNS servers and `mtu` is 576...1500.
  static AppleTunnelSettings make(const SSTPIPCP::Configuration& configuration,
                                  std::string_view serverIPv4, int mtu);
};

}  // namespace tesk
