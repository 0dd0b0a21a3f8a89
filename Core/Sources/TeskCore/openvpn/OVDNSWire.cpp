/*
 * Builds the fixed probe query and checks reply headers, either plain over UDP or behind TCP's
 * 2-byte length prefix.
 */
#include "TeskCore/openvpn/OVDNSWire.hpp"

namespace tesk {

std::vector<std::uint8_t> OVDNSWire::query(std::uint16_t id) {
  // The identifier is split big-endian over the first two bytes, e.g. 0x1234 gives 0x12 then 0x34.
  return {
      static_cast<std::uint8_t>(id >> 8),
      static_cast<std::uint8_t>(id & 0xFF),
      0x01,
      0x00,  // flags: recursion desired
      0x00,
      0x01,  // one question
      0x00,
      0x00,
      0x00,
      0x00,
      0x00,
      0x00,  // no answer, authority or additional records
      0x07,
      'e',
      'x',
      'a',
      'm',
      'p',
      'l',
      'e',
      0x03,
      'c',
      'o',
      'm',
      0x00,
      0x00,
      0x01,  // type A
      0x00,
      0x01,  // class IN
  };
}

bool OVDNSWire::validHeader(std::span<const std::uint8_t> reply, std::uint16_t id) {
  // Only the identifier and the response bit (0x80 of byte 2) are compared; the reply code and
  // counts are not looked at.
  return reply.size() >= 12 && reply[0] == (id >> 8) && reply[1] == (id & 0xFF) &&
         (reply[2] & 0x80) != 0;
}

bool OVDNSWire::validTCPHeader(std::span<const std::uint8_t> reply, std::uint16_t id) {
  if (reply.size() < 14) return false;
  // E.g. prefix bytes 0x00, 0x1D give length 29; only the range of the length is checked, not that
  // it matches the bytes received.
  const unsigned length = (unsigned(reply[0]) << 8) | reply[1];
  return length >= 12 && length <= 4096 && validHeader(reply.subspan(2), id);
}

}  // namespace tesk
