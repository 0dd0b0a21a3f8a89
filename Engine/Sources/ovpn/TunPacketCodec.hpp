// The tunnel descriptor's datagram framing: a 4-byte big-endian address
// family (2 IPv4, 30 IPv6, on Linux too) before one whole IP packet.
#pragma once

#include <cstdint>
#include <optional>

#include "ovpn/Bytes.hpp"

namespace ovpn {

struct TunPacketCodec {
  static constexpr std::uint32_t kFamilyIpv4 = 2;
  static constexpr std::uint32_t kFamilyIpv6 = 30;
  static constexpr std::size_t kMaxPacket = 65535;
  // The fixed headers: nothing shorter is an IP packet.
  static constexpr std::size_t kMinIpv4Packet = 20;
  static constexpr std::size_t kMinIpv6Packet = 40;

  // The family for an IP packet by its version nibble; nullopt if neither 4 nor 6.
  static std::optional<std::uint32_t> familyOf(ByteView packet);
  // nullopt for an empty, over-long or non-IP packet.
  static std::optional<Bytes> encode(ByteView packet);
  // The packet inside a datagram; nullopt when the family is unknown, the
  // packet is empty or too long, or its version nibble disagrees.
  static std::optional<ByteView> decode(ByteView datagram);
};

}  // namespace ovpn
