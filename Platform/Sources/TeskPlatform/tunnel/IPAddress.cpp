/*
 * Converts between address texts and the 16-byte form with inet_pton and inet_ntop, and clears an
 * address's bits past a prefix length.
 */
#include "TeskPlatform/tunnel/IPAddress.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace tesk::platform {

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view need not be.
  const std::string copy(text);
  IPAddress address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

std::string IPAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

IPAddress IPAddress::masked(int prefixLength) const {
  IPAddress result = *this;
  for (std::size_t i = 0; i < result.bytes.size(); ++i) {
    const int bitsHere = prefixLength - static_cast<int>(i) * 8;
    if (bitsHere >= 8) continue;
    // Example: prefix 20 keeps bytes 0 and 1 whole, keeps byte 2's top 4 bits with mask 0xF0
    // (bitsHere 4), and zeroes byte 3 onward.
    result.bytes[i] &= bitsHere <= 0 ? 0 : static_cast<std::uint8_t>(0xFF << (8 - bitsHere));
  }
  return result;
}

}  // namespace tesk::platform
