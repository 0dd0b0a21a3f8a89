// The tunnel's network settings built from a checked plan, for the Linux tunnel layer to apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TeskCore/openvpn/OVTunnelPlan.hpp"

namespace tesk {

// A plain record: building it applies nothing. Route lists that are empty are empty lists, not
// unset: applying them installs no route of that kind.
struct AppleTunnelSettings {
  struct IPv4Route {
    std::string destination;
    std::string subnetMask;  // dotted decimal, e.g. "255.255.255.0"
    friend bool operator==(const IPv4Route&, const IPv4Route&) = default;
  };
  struct IPv4Settings {
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;  // parallel to `addresses`
    std::vector<IPv4Route> includedRoutes;
    std::vector<IPv4Route> excludedRoutes;
    friend bool operator==(const IPv4Settings&, const IPv4Settings&) = default;
  };
  struct IPv6Route {
    std::string destination;
    std::int64_t prefixLength = 0;
    friend bool operator==(const IPv6Route&, const IPv6Route&) = default;
  };
  struct IPv6Settings {
    std::vector<std::string> addresses;
    std::vector<std::int64_t> prefixLengths;  // parallel to `addresses`
    std::vector<IPv6Route> includedRoutes;
    std::vector<IPv6Route> excludedRoutes;
    friend bool operator==(const IPv6Settings&, const IPv6Settings&) = default;
  };
  struct DNSSettings {
    std::vector<std::string> servers;
    // One empty string: every lookup goes to `servers`.
    std::vector<std::string> matchDomains{""};
    // Search domains are never appended to names.
    bool matchDomainsNoSearch = true;
    friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
  };

  std::string tunnelRemoteAddress;
  std::int64_t mtu = 0;
  std::optional<IPv4Settings> ipv4;  // present exactly when the plan has an IPv4 address
  std::optional<IPv6Settings> ipv6;  // present exactly when the plan has an IPv6 address
  DNSSettings dns;

  // Checks the plan against every limit the system accepts, then builds the settings. Throws
  // OVFailure(invalidMaterial) on the first broken rule (without saying which) and never returns
  // a partial result. Rules: remote address an IP literal; MTU 576...9000 (at least 1280 with an
  // IPv6 address); 1-16 addresses, 1-256 included and 0-256 excluded routes, 1-8 resolvers; every
  // address an IP literal with a prefix of 0-32 (IPv4) or 0-128 (IPv6); address texts distinct;
  // resolvers and routes only of families that have a tunnel address.
  static AppleTunnelSettings make(const OVTunnelPlan& plan);

  // 2 for an IPv4 literal (tried first), 30 for an IPv6 literal, none otherwise. 30 is the
  // tunnel's own IPv6 number on every platform, not Linux's AF_INET6.
  static std::optional<std::int32_t> family(std::string_view address);
  // The IPv4 mask of a prefix length of 0 to 32 in dotted decimal (24 -> "255.255.255.0").
  static std::string mask(std::int64_t prefix);

  friend bool operator==(const AppleTunnelSettings&, const AppleTunnelSettings&) = default;
};

}  // namespace tesk
