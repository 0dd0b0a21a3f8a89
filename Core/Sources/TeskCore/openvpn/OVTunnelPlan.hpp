// The tunnel plan the engine hands over at establishment: addresses, routes, resolvers, MTU.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tesk {

// One address or route of a plan: an IPv4 or IPv6 address in text form and a prefix length.
struct OVTunnelAddress {
  std::string address;
  std::int64_t prefix = 0;

  friend bool operator==(const OVTunnelAddress&, const OVTunnelAddress&) = default;
};

// Decoded from the plan JSON; holds the engine's values unchecked (AppleTunnelSettings::make
// checks every limit before anything is installed).
struct OVTunnelPlan {
  std::string remoteAddress;
  std::vector<OVTunnelAddress> addresses;
  std::vector<OVTunnelAddress> includedRoutes;
  std::vector<OVTunnelAddress> excludedRoutes;
  std::vector<std::string> dnsServers;
  std::int64_t mtu = 0;

  // The plan JSON: one object with all six keys ("remoteAddress", "addresses",
  // "includedRoutes", "excludedRoutes", "dnsServers", "mtu"), each of its type; entries are
  // objects with a string "address" and an integer "prefix". Other keys are ignored. Texts over
  // 65536 bytes are refused. Throws JsonError on any violation.
  static OVTunnelPlan decode(std::string_view json);

  friend bool operator==(const OVTunnelPlan&, const OVTunnelPlan&) = default;
};

std::ostream& operator<<(std::ostream& os, const OVTunnelAddress& entry);

}  // namespace tesk
