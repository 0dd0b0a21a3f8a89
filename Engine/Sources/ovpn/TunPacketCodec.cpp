#include "ovpn/TunPacketCodec.hpp"

namespace ovpn {

std::optional<std::uint32_t> TunPacketCodec::familyOf(ByteView packet) {
  if (packet.empty()) return std::nullopt;
  // A packet shorter than its version's fixed header is no packet: a runt is refused here, so
  // the descriptor drops and counts it as malformed instead of passing it on.
  switch (packet[0] >> 4) {
    case 4:
      if (packet.size() < kMinIpv4Packet) return std::nullopt;
      return kFamilyIpv4;
    case 6:
      if (packet.size() < kMinIpv6Packet) return std::nullopt;
      return kFamilyIpv6;
    default:
      return std::nullopt;
  }
}

std::optional<Bytes> TunPacketCodec::encode(ByteView packet) {
  auto family = familyOf(packet);
  if (!family || packet.size() > kMaxPacket) return std::nullopt;
  Bytes out;
  out.reserve(4 + packet.size());
  ByteWriter w(out);
  w.u32(*family);
  w.bytes(packet);
  return out;
}

std::optional<ByteView> TunPacketCodec::decode(ByteView datagram) {
  if (datagram.size() < 5 || datagram.size() > 4 + kMaxPacket) return std::nullopt;
  ByteReader r(datagram);
  std::uint32_t family = r.u32();
  ByteView packet = r.rest();
  if (family != kFamilyIpv4 && family != kFamilyIpv6) return std::nullopt;
  if (familyOf(packet) != family) return std::nullopt;
  return packet;
}

}  // namespace ovpn
