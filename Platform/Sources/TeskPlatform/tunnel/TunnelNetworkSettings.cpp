/*
 * Converts a dotted IPv4 netmask to its prefix length and refuses masks whose one-bits have gaps.
 */
#include "TeskPlatform/tunnel/TunnelNetworkSettings.hpp"

#include "TeskPlatform/tunnel/IPAddress.hpp"

namespace tesk::platform {

int TunnelNetworkSettings::prefixLengthOfMask(std::string_view mask) {
  const auto address = IPAddress::parse(mask);
  if (!address || address->family != AF_INET) return -1;
  const std::uint32_t value = (std::uint32_t{address->bytes[0]} << 24) |
                              (std::uint32_t{address->bytes[1]} << 16) |
                              (std::uint32_t{address->bytes[2]} << 8) | address->bytes[3];
  int length = 0;
  while (length < 32 && (value & (0x80000000u >> length)) != 0) ++length;
  const std::uint32_t expected = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return value == expected ? length : -1;
}

}  // namespace tesk::platform
