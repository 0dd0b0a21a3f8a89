/*
 * Parses dotted-quad text into four bytes and checks single IPv4 packets against header rules,
 * optional expected addresses and an optional header checksum. `validate` calls `address` to turn
 * each expected address into bytes before comparing them with the header, so a bad expected
 * address throws the same malformed error as a bad packet.
 */
#include "TeskCore/sstp/SSTPIPv4.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {

namespace {

[[noreturn]] void malformed() {
  throw SSTPPPPError(SSTPPPPError::malformed);
}

std::uint8_t octet(std::string_view piece) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size() || value > 255) malformed();
  // from_chars already refuses empty pieces, signs and spaces; this comparison also refuses
  // leading zeros, e.g. "01" parses to 1 but prints as "1".
  if (std::to_string(value) != piece) malformed();  // canonical form only
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::array<std::uint8_t, 4> SSTPIPv4::address(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.', start);
    // A dot must follow each of the first three pieces and none may remain for the fourth, so
    // "1.2.3" and "1.2.3.4.5" both fail here.
    if ((i < 3) == (dot == std::string_view::npos)) malformed();
    bytes[i] = octet(text.substr(start, i < 3 ? dot - start : std::string_view::npos));
    start = dot + 1;
  }
  if (bytes[0] == 0 || bytes[0] == 127 || bytes[0] >= 224 || (bytes[0] == 169 && bytes[1] == 254))
    malformed();
  return bytes;
}

void SSTPIPv4::validate(sstp::ByteView packet, int mtu, std::optional<std::string_view> source,
                        std::optional<std::string_view> destination, bool verifyChecksum) {
  if (mtu < 576 || mtu > 1500) malformed();
  if (packet.size() < 20 || packet.size() > static_cast<std::size_t>(mtu)) malformed();
  if ((packet[0] >> 4) != 4) malformed();
  // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 × 4 = 20 bytes.
  const std::size_t headerLength = (packet[0] & 0x0F) * 4u;
  if (headerLength < 20 || headerLength > packet.size()) malformed();
  if (sstp::readU16(packet, 2) != packet.size()) malformed();
  if (packet[8] == 0) malformed();
  if (packet[6] & 0x80) malformed();
  if (source && !std::ranges::equal(address(*source), packet.subspan(12, 4))) malformed();
  if (destination && !std::ranges::equal(address(*destination), packet.subspan(16, 4))) malformed();
  if (verifyChecksum) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < headerLength; i += 2) sum += sstp::readU16(packet, i);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    if (sum != 0xFFFF) malformed();
  }
}

}  // namespace tesk
