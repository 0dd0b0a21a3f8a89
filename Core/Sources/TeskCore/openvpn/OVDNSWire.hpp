// The DNS-health probe's query bytes and the checks of its reply headers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tesk {

struct OVDNSWire {
  // A 29-byte standard query for example.com, type A, class IN, recursion desired, with the
  // given identifier (all numbers big-endian). Over TCP it goes behind a 2-byte length.
  static std::vector<std::uint8_t> query(std::uint16_t id);
  // At least 12 bytes, the identifier in the first two, and the response flag set.
  static bool validHeader(std::span<const std::uint8_t> reply, std::uint16_t id);
  // A 2-byte big-endian length of 12 to 4096, then 12 or more bytes that pass validHeader.
  static bool validTCPHeader(std::span<const std::uint8_t> reply, std::uint16_t id);
};

}  // namespace tesk
