// SSTP packets: the data packet that carries one PPP frame and the control messages, to bytes and
// back.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <vector>

#include "TeskCore/sstp/SSTPBytes.hpp"

namespace tesk {

// The control message types; the values are the wire numbers.
enum class SSTPMessage : std::uint16_t {
  connectRequest = 1,
  connectAck = 2,
  connectNak = 3,
  connected = 4,
  abort = 5,
  disconnect = 6,
  disconnectAck = 7,
  echoRequest = 8,
  echoResponse = 9,
};

// None outside 1...9.
std::optional<SSTPMessage> sstpMessage(std::uint16_t raw);

// One attribute of a control message: its id and its value without the 4-byte header.
struct SSTPAttribute {
  std::uint8_t id = 0;
  sstp::Bytes value;

  friend bool operator==(const SSTPAttribute&, const SSTPAttribute&) = default;
  // "SSTPAttribute(id: 4, payload: redacted)": the value never shows.
  friend std::ostream& operator<<(std::ostream& os, const SSTPAttribute& attribute);
  friend void PrintTo(const SSTPAttribute& attribute, std::ostream* os) { *os << attribute; }
};

// A data packet (payload of 0...4091 bytes) or a control packet (message and attributes in wire
// order). Make one with data() or control(); equal when the kind and its contents are equal.
struct SSTPPacket {
  bool isControl = false;
  sstp::Bytes payload;                    // data packets
  SSTPMessage message{};                  // control packets
  std::vector<SSTPAttribute> attributes;  // control packets

  static SSTPPacket data(sstp::Bytes payload);
  static SSTPPacket control(SSTPMessage message, std::vector<SSTPAttribute> attributes = {});

  // The wire bytes (at most 4095). Throws SSTPFramingError(invalidPacket) for a data payload
  // over 4091 bytes, 1022 or more attributes, an attribute value over 4083 bytes, or a body
  // over 4091 bytes.
  sstp::Bytes encoded() const;

  // Exactly one packet from `bytes`. Throws SSTPFramingError(invalidPacket) for anything but
  // 4...4095 bytes, a version other than 0x10, a length field other than the input's size, and
  // for a control packet: a type outside 1...9, an attribute count the length cannot hold, an
  // attribute that runs past the packet, or bytes left after the last attribute.
  static SSTPPacket decode(sstp::ByteView bytes);

  friend bool operator==(const SSTPPacket&, const SSTPPacket&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SSTPPacket& packet);
  friend void PrintTo(const SSTPPacket& packet, std::ostream* os) { *os << packet; }
};

}  // namespace tesk
