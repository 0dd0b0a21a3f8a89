// One PPP frame as an SSTP data packet carries it: FF 03, the protocol number, the payload.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "TeskCore/sstp/SSTPBytes.hpp"

namespace tesk {

// The protocol numbers the PPP layers use.
namespace ppp {
inline constexpr std::uint16_t ipv4 = 0x0021;
inline constexpr std::uint16_t ipcp = 0x8021;
inline constexpr std::uint16_t ipv6cp = 0x8057;
inline constexpr std::uint16_t ccp = 0x80FD;
inline constexpr std::uint16_t lcp = 0xC021;
inline constexpr std::uint16_t chap = 0xC223;
}  // namespace ppp

// Neither address-and-control nor protocol-field compression is used or accepted.
struct SSTPPPPFrame {
  std::uint16_t protocolID = 0;
  sstp::Bytes payload;  // 0...4087 bytes

  // True when the low byte is odd, the high byte even, and the number is not 0x00FF.
  static bool validProtocol(std::uint16_t protocolID) noexcept;

  // Throws SSTPPPPError(malformed) for an invalid protocol or a payload over 4087 bytes.
  sstp::Bytes encoded() const;
  // Throws SSTPPPPError(malformed) unless the input is 4...4091 bytes, starts FF 03 and carries
  // a valid protocol.
  static SSTPPPPFrame decode(sstp::ByteView bytes);

  friend bool operator==(const SSTPPPPFrame&, const SSTPPPPFrame&) = default;
  // "SSTPPPPFrame(payload: redacted)".
  friend std::ostream& operator<<(std::ostream& os, const SSTPPPPFrame& frame);
  friend void PrintTo(const SSTPPPPFrame& frame, std::ostream* os) { *os << frame; }
};

// The packet layout LCP, CHAP and IPCP share: code, identifier, length, payload.
struct PPPControlPacket {
  std::uint8_t code = 0;
  std::uint8_t identifier = 0;
  sstp::Bytes payload;  // 0...4087 bytes

  // Throws SSTPPPPError(malformed) for a payload over 4087 bytes.
  sstp::Bytes encoded() const;
  // Throws SSTPPPPError(malformed) unless the input is 4...4091 bytes with a length field of at
  // least 4 and at most the input size; bytes after the length are dropped.
  static PPPControlPacket decode(sstp::ByteView bytes);

  friend bool operator==(const PPPControlPacket&, const PPPControlPacket&) = default;
  // "PPPControlPacket(code: 2, payload: redacted)": identifier and payload never show.
  friend std::ostream& operator<<(std::ostream& os, const PPPControlPacket& packet);
  friend void PrintTo(const PPPControlPacket& packet, std::ostream* os) { *os << packet; }
};

}  // namespace tesk
