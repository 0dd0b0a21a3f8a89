// IPv4 address text and single IPv4 packets, checked before they cross into or out of the tunnel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "TeskCore/sstp/SSTPBytes.hpp"

namespace tesk {

struct SSTPIPv4 {
  // The four bytes of a canonical dotted quad (no empty pieces, leading zeros, signs or
  // spaces), refusing 0.x, 127.x, 224 and above, and 169.254.x.x. Throws
  // SSTPPPPError(malformed) otherwise.
  static std::array<std::uint8_t, 4> address(std::string_view text);

  // Throws SSTPPPPError(malformed) unless `mtu` is 576...1500 and the packet is an IPv4 packet
  // of 20...mtu bytes whose header length fits, whose total length equals its size exactly,
  // whose TTL is not 0 and whose reserved flag is clear; and, when given, whose source and
  // destination equal `source` and `destination`; and, when asked, whose header checksum is
  // right. Fragments pass.
  static void validate(sstp::ByteView packet, int mtu, std::optional<std::string_view> source,
                       std::optional<std::string_view> destination, bool verifyChecksum);
};

}  // namespace tesk
