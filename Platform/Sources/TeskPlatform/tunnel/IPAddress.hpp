// A parsed IPv4 or IPv6 address, for turning settings texts into netlink and nftables values.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesk::platform {

// Carries Linux family numbers (AF_INET, AF_INET6); the tunnel's own family numbers (2, 30)
// belong to PacketFlow only.
struct IPAddress {
  int family = AF_INET;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4, the rest zero

  // An IPv4 literal (tried first, inet_pton's strict dotted quad) or an IPv6 literal; none for
  // anything else (host names, brackets, zone suffixes, shortened IPv4 forms).
  static std::optional<IPAddress> parse(std::string_view text);

  std::size_t size() const { return family == AF_INET ? 4 : 16; }
  int maxPrefix() const { return family == AF_INET ? 32 : 128; }
  // The canonical text (inet_ntop).
  std::string text() const;
  // The address with every bit past `prefixLength` cleared.
  IPAddress masked(int prefixLength) const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

}  // namespace tesk::platform
