/*
 * Encodes and decodes the PPP frame and the control packet it carries, each with a payload of at
 * most 4087 bytes, and answers every bad input by throwing SSTPPPPError(malformed). Frame decode
 * keeps every byte after its 4-byte header, while control-packet decode goes by its own length
 * field and drops anything beyond it.
 */
#include "TeskCore/sstp/SSTPPPPFrame.hpp"

#include <ostream>

#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {

namespace {

constexpr std::size_t kMaxPayload = 4087;

[[noreturn]] void malformed() {
  throw SSTPPPPError(SSTPPPPError::malformed);
}

}  // namespace

bool SSTPPPPFrame::validProtocol(std::uint16_t protocolID) noexcept {
  // The mask tests the low bit of each byte: 0xC021 gives 0x0001 and passes, 0xC022 gives 0x0000
  // and fails. 0x00FF also gives 0x0001, so it needs the explicit exclusion.
  return (protocolID & 0x0101) == 0x0001 && protocolID != 0x00FF;
}

sstp::Bytes SSTPPPPFrame::encoded() const {
  if (!validProtocol(protocolID) || payload.size() > kMaxPayload) malformed();
  sstp::Bytes out{0xFF, 0x03};
  sstp::appendU16(out, protocolID);
  sstp::append(out, payload);
  return out;
}

SSTPPPPFrame SSTPPPPFrame::decode(sstp::ByteView bytes) {
  if (bytes.size() < 4 || bytes.size() > 4 + kMaxPayload) malformed();
  if (bytes[0] != 0xFF || bytes[1] != 0x03) malformed();
  const std::uint16_t protocolID = sstp::readU16(bytes, 2);
  if (!validProtocol(protocolID)) malformed();
  return SSTPPPPFrame{protocolID, sstp::Bytes(bytes.begin() + 4, bytes.end())};
}

std::ostream& operator<<(std::ostream& os, const SSTPPPPFrame&) {
  return os << "SSTPPPPFrame(payload: redacted)";
}

sstp::Bytes PPPControlPacket::encoded() const {
  if (payload.size() > kMaxPayload) malformed();
  sstp::Bytes out{code, identifier};
  // The length field counts the 4-byte header as well, so a 10-byte payload is written as 14; the
  // 4087 cap keeps the value well inside 16 bits.
  sstp::appendU16(out, static_cast<std::uint16_t>(payload.size() + 4));
  sstp::append(out, payload);
  return out;
}

PPPControlPacket PPPControlPacket::decode(sstp::ByteView bytes) {
  if (bytes.size() < 4 || bytes.size() > 4 + kMaxPayload) malformed();
  const std::size_t length = sstp::readU16(bytes, 2);
  if (length < 4 || length > bytes.size()) malformed();
  return PPPControlPacket{
      bytes[0], bytes[1],
      sstp::Bytes(bytes.begin() + 4, bytes.begin() + static_cast<std::ptrdiff_t>(length))};
}

std::ostream& operator<<(std::ostream& os, const PPPControlPacket& packet) {
  return os << "PPPControlPacket(code: " << static_cast<int>(packet.code) << ", payload: redacted)";
}

}  // namespace tesk
