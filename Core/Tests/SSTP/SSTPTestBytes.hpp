// Byte helpers for the SSTP tests: hex in and out, text as bytes, IPv4 packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::testing {

// Hex digits of either case; spaces are skipped.
inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) throw std::invalid_argument("fromHex");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("fromHex");
  return out;
}

// Upper-case hex without separators.
template <class Range>
std::string toHex(const Range& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

inline std::vector<std::uint8_t> textBytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// An IPv4 packet of `size` bytes (at least 20) from `sourceHex` to `destinationHex`, carrying
// `protocol`, TTL 64 and a correct header checksum; every other byte (the identification and
// fragment fields among them) is `filler`, so a batch can mark its packets.
inline std::vector<std::uint8_t> ipv4Packet(std::string_view sourceHex,
                                            std::string_view destinationHex, std::uint8_t protocol,
                                            std::size_t size, std::uint8_t filler = 0) {
  std::vector<std::uint8_t> p(size, filler);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size & 0xFF);
  p[6] = 0;
  p[8] = 64;
  p[9] = protocol;
  p[10] = p[11] = 0;
  const auto source = fromHex(sourceHex), destination = fromHex(destinationHex);
  std::copy(source.begin(), source.end(), p.begin() + 12);
  std::copy(destination.begin(), destination.end(), p.begin() + 16);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  return p;
}

}  // namespace tesk::testing
