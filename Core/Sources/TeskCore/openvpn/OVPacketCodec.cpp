/*
 * Frames IP packets for the bridge's datagram socket: each datagram is a 4-byte big-endian family
 * value followed by the packet. encode and decode both run checkPacket, which needs a non-empty
 * packet within maxPacketBytes whose first nibble's IP version matches the family and which is at
 * least that family's fixed header length; any mismatch throws OVFailure(invalidMaterial). isRunt
 * is a test that does not throw, so a reader can drop short packets without failing.
 */
#include "TeskCore/openvpn/OVPacketCodec.hpp"

#include "TeskCore/openvpn/OVFailure.hpp"

namespace tesk {

void OVPacketCodec::checkPacket(std::span<const std::uint8_t> packet, std::int64_t family) {
  if (packet.empty() || packet.size() > maxPacketBytes) {
    throw OVFailure(OVFailure::Kind::invalidMaterial);
  }
  const unsigned version = packet[0] >> 4;
  if (!((family == ipv4 && version == 4) || (family == ipv6 && version == 6))) {
    throw OVFailure(OVFailure::Kind::invalidMaterial);
  }
  if (packet.size() < minPacketBytes(family)) throw OVFailure(OVFailure::Kind::invalidMaterial);
}

std::size_t OVPacketCodec::minPacketBytes(std::int64_t family) {
  // Any family other than ipv6 gets the 20-byte IPv4 minimum; both callers have already made sure
  // the family is ipv4 or ipv6.
  return family == ipv6 ? 40 : 20;
}

bool OVPacketCodec::isRunt(std::span<const std::uint8_t> datagram) {
  // A datagram of header length or less is not counted as a runt here; decode then rejects it by
  // throwing.
  if (datagram.size() <= headerBytes) return false;
  const std::uint32_t family = (std::uint32_t(datagram[0]) << 24) |
                               (std::uint32_t(datagram[1]) << 16) |
                               (std::uint32_t(datagram[2]) << 8) | datagram[3];
  const auto packet = datagram.subspan(headerBytes);
  const unsigned version = packet[0] >> 4;
  // Only a datagram whose family and version agree can be a runt; a mismatched one returns false
  // and is left for decode to reject.
  const bool framed = (family == ipv4 && version == 4) || (family == ipv6 && version == 6);
  return framed && packet.size() < minPacketBytes(family);
}

std::vector<std::uint8_t> OVPacketCodec::encode(std::span<const std::uint8_t> packet,
                                                std::int32_t family) {
  checkPacket(packet, family);
  std::vector<std::uint8_t> datagram;
  datagram.reserve(headerBytes + packet.size());
  const auto value = static_cast<std::uint32_t>(family);
  datagram.push_back(static_cast<std::uint8_t>(value >> 24));
  datagram.push_back(static_cast<std::uint8_t>(value >> 16));
  datagram.push_back(static_cast<std::uint8_t>(value >> 8));
  datagram.push_back(static_cast<std::uint8_t>(value));
  datagram.insert(datagram.end(), packet.begin(), packet.end());
  return datagram;
}

std::pair<std::vector<std::uint8_t>, std::int32_t> OVPacketCodec::decode(
    std::span<const std::uint8_t> datagram) {
  if (datagram.size() <= headerBytes || datagram.size() > maxDatagramBytes) {
    throw OVFailure(OVFailure::Kind::invalidMaterial);
  }
  const std::uint32_t family = (std::uint32_t(datagram[0]) << 24) |
                               (std::uint32_t(datagram[1]) << 16) |
                               (std::uint32_t(datagram[2]) << 8) | datagram[3];
  const auto packet = datagram.subspan(headerBytes);
  checkPacket(packet, family);
  return {std::vector<std::uint8_t>(packet.begin(), packet.end()),
          static_cast<std::int32_t>(family)};
}

}  // namespace tesk
