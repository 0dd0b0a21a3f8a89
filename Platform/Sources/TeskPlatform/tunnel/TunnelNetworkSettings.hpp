// The network state of one tunnel as the Linux tunnel layer installs it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::platform {

// An IPv4 or IPv6 address in text form and a prefix length (a host address or a route).
struct IPPrefix {
  std::string address;
  int prefixLength = 0;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
};

// What one tunnel installs: the TUN device's MTU and addresses, the routes into and around the
// tunnel, the resolvers, and the server's TCP endpoint (the one destination outside the tunnel
// that the leak blocking lets through). Addresses of both families share one list each; the
// layer sorts them by family. A plain value: building it installs nothing, and the layer checks
// every text before anything reaches the system (TunnelNetworkError, step `settings`).
//
// Rules the layer relies on (the tunnel plan's own checks already guarantee them): every
// address an IPv4 or IPv6 literal without zone; prefix lengths 0-32 or 0-128; routes and
// resolvers only of families that have a tunnel address; at least one address.
struct TunnelNetworkSettings {
  std::string serverAddress;  // IPv4 or IPv6 literal
  std::uint16_t serverPort = 0;
  int mtu = 0;
  std::vector<IPPrefix> addresses;
  // A /0 here (0.0.0.0/0 or ::/0) is installed as the two halves (0/1 + 128/1, ::/1 +
  // 8000::/1) so the pre-tunnel default route stays as it was.
  std::vector<IPPrefix> includedRoutes;
  // Kept outside the tunnel: routed via the gateway that served them before the tunnel, and let
  // through by the leak blocking.
  std::vector<IPPrefix> excludedRoutes;
  std::vector<std::string> resolvers;  // in order of preference

  // The prefix length of a dotted-decimal IPv4 mask ("255.255.255.0" -> 24); -1 when the text
  // is no IPv4 address or its one-bits are not contiguous from the top.
  static int prefixLengthOfMask(std::string_view mask);

  friend bool operator==(const TunnelNetworkSettings&, const TunnelNetworkSettings&) = default;
};

}  // namespace tesk::platform
