/*
 * Writes SSTP packets behind a 4-byte header (version 0x10, control bit, 12-bit length) and parses
 * them back, throwing SSTPFramingError(invalidPacket) on any breach. A control body is the message
 * type, the attribute count, then each attribute behind its own 4-byte header. The limits keep
 * every packet within the 4095 bytes a 12-bit length can express.
 */
#include "TeskCore/sstp/SSTPPacket.hpp"

#include <ostream>

#include "TeskCore/sstp/SSTPFramingError.hpp"

namespace tesk {

namespace {

constexpr std::size_t kMaxBody = 4091;  // 4095-byte packet minus the header
// 4083 is the 4091-byte body minus 4 bytes of type and count and 4 bytes of attribute header; 1021
// is the most empty attributes that fit, (4091 - 4) / 4 rounded down.
constexpr std::size_t kMaxAttributeValue = 4083;
constexpr std::size_t kMaxAttributes = 1021;

[[noreturn]] void invalid() {
  throw SSTPFramingError(SSTPFramingError::invalidPacket);
}

sstp::Bytes withHeader(bool control, const sstp::Bytes& body) {
  if (body.size() > kMaxBody) invalid();
  sstp::Bytes out;
  out.reserve(body.size() + 4);
  out.push_back(0x10);
  out.push_back(control ? 0x01 : 0x00);
  // The length includes the header: a body of at most 4091 bytes gives at most 4095, which fits
  // the 12-bit field the decoder reads.
  sstp::appendU16(out, static_cast<std::uint16_t>(body.size() + 4));
  sstp::append(out, body);
  return out;
}

}  // namespace

std::optional<SSTPMessage> sstpMessage(std::uint16_t raw) {
  if (raw < 1 || raw > 9) return std::nullopt;
  return static_cast<SSTPMessage>(raw);
}

std::ostream& operator<<(std::ostream& os, const SSTPAttribute& attribute) {
  return os << "SSTPAttribute(id: " << static_cast<int>(attribute.id) << ", payload: redacted)";
}

std::ostream& operator<<(std::ostream& os, const SSTPPacket&) {
  return os << "SSTPPacket(payload: redacted)";
}

SSTPPacket SSTPPacket::data(sstp::Bytes payload) {
  SSTPPacket packet;
  packet.payload = std::move(payload);
  return packet;
}

SSTPPacket SSTPPacket::control(SSTPMessage message, std::vector<SSTPAttribute> attributes) {
  SSTPPacket packet;
  packet.isControl = true;
  packet.message = message;
  packet.attributes = std::move(attributes);
  return packet;
}

sstp::Bytes SSTPPacket::encoded() const {
  if (!isControl) {
    if (payload.size() > kMaxBody) invalid();
    return withHeader(false, payload);
  }
  if (attributes.size() > kMaxAttributes) invalid();
  sstp::Bytes body;
  sstp::appendU16(body, static_cast<std::uint16_t>(message));
  sstp::appendU16(body, static_cast<std::uint16_t>(attributes.size()));
  for (const auto& attribute : attributes) {
    if (attribute.value.size() > kMaxAttributeValue) invalid();
    // Checked before appending, so many small attributes are refused as soon as their sum would
    // push the body past 4091 bytes.
    if (body.size() + 4 + attribute.value.size() > kMaxBody) invalid();
    body.push_back(0x00);
    body.push_back(attribute.id);
    sstp::appendU16(body, static_cast<std::uint16_t>(attribute.value.size() + 4));
    sstp::append(body, attribute.value);
  }
  return withHeader(true, body);
}

SSTPPacket SSTPPacket::decode(sstp::ByteView bytes) {
  if (bytes.size() < 4 || bytes.size() > 4095) invalid();
  if (bytes[0] != 0x10) invalid();
  // Only the low 12 bits count as the length; the top four bits are ignored here and in each
  // attribute's length below.
  const std::size_t length = sstp::readU16(bytes, 2) & 0x0FFF;
  if (length != bytes.size()) invalid();
  // A clear low bit in the second byte means a data packet, whose whole body becomes the payload.
  if ((bytes[1] & 0x01) == 0) return data(sstp::Bytes(bytes.begin() + 4, bytes.end()));

  if (length < 8) invalid();
  const auto message = sstpMessage(sstp::readU16(bytes, 4));
  if (!message) invalid();
  const std::size_t count = sstp::readU16(bytes, 6);
  // Every attribute needs at least 4 bytes, so a count the body cannot hold is refused before
  // reserve(count) allocates. For example, a length of 20 leaves 12 body bytes, which allows at
  // most 3 attributes.
  if (4 * count > length - 8) invalid();  // checked before any attribute is read
  std::vector<SSTPAttribute> attributes;
  attributes.reserve(count);
  std::size_t position = 8;
  for (std::size_t i = 0; i < count; ++i) {
    // Ensures the 4-byte attribute header, including the length read at position + 2, lies inside
    // the packet.
    if (length - position < 4) invalid();
    const std::size_t attributeLength = sstp::readU16(bytes, position + 2) & 0x0FFF;
    if (attributeLength < 4 || attributeLength > length - position) invalid();
    attributes.push_back(SSTPAttribute{
        bytes[position + 1],
        sstp::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(position + 4),
                    bytes.begin() + static_cast<std::ptrdiff_t>(position + attributeLength))});
    position += attributeLength;
  }
  // Bytes left over after the counted attributes make the packet invalid.
  if (position != length) invalid();
  return control(*message, std::move(attributes));
}

}  // namespace tesk
