// The Internet checksum (ones' complement sum of 16-bit words) for tests that build packets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tesk::testing {

// Adds `size` bytes as big-endian 16-bit words (an odd last byte padded with zero) to `total`.
inline std::uint32_t checksumSum(const std::uint8_t* data, std::size_t size,
                                 std::uint32_t total = 0) {
  for (std::size_t i = 0; i + 1 < size; i += 2) total += (data[i] << 8) | data[i + 1];
  if (size % 2) total += data[size - 1] << 8;
  return total;
}

// The checksum field for a sum (folded and complemented); a sum over data that holds its right
// checksum gives 0.
inline std::uint16_t checksumOf(std::uint32_t total) {
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<std::uint16_t>(~total);
}

inline void putBigEndian16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

}  // namespace tesk::testing
