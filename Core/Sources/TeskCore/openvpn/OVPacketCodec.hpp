// The framing of the tunnel descriptor: one IP packet per datagram behind a 4-byte family.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tesk {

// Datagram: the address family as a big-endian 32-bit number, 2 (IPv4) or 30 (IPv6) - these
// numbers on every platform, Linux included, where AF_INET6 is 10 - then one whole IP packet of
// 20 (IPv4) or 40 (IPv6) to 65535 bytes whose version nibble matches the family. Throws
// OVFailure(invalidMaterial) on anything else.
struct OVPacketCodec {
  static constexpr std::int32_t ipv4 = 2;
  static constexpr std::int32_t ipv6 = 30;
  static constexpr std::size_t headerBytes = 4;
  static constexpr std::size_t maxPacketBytes = 65535;
  static constexpr std::size_t maxDatagramBytes = headerBytes + maxPacketBytes;

  static std::vector<std::uint8_t> encode(std::span<const std::uint8_t> packet,
                                          std::int32_t family);
  static std::pair<std::vector<std::uint8_t>, std::int32_t> decode(
      std::span<const std::uint8_t> datagram);
  // Throws unless the packet is its family's fixed header (20 or 40 bytes) to 65535 bytes long
  // with the family's version nibble.
  static void checkPacket(std::span<const std::uint8_t> packet, std::int64_t family);
  static std::size_t minPacketBytes(std::int64_t family);
  // A datagram framed correctly whose packet is shorter than its family's fixed header: a bad
  // packet from the far end, to be dropped, unlike a framing fault.
  static bool isRunt(std::span<const std::uint8_t> datagram);
};

}  // namespace tesk
