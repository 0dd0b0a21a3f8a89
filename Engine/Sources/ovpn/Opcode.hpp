// Packet opcodes and the opcode/key-id byte that starts every packet.
#pragma once

#include <cstdint>

namespace ovpn {

enum class Opcode : std::uint8_t {
  SoftResetV1 = 3,
  ControlV1 = 4,
  AckV1 = 5,
  DataV1 = 6,
  HardResetClientV2 = 7,
  HardResetServerV2 = 8,
  DataV2 = 9,
  HardResetClientV3 = 10,
  ControlWkcV1 = 11,
};

// Opcode in the top five bits, key id in the low three: ControlV1 (4) with key id 1 gives 4 << 3 |
// 1 = 33. Key ids above 7 keep only their low three bits.
inline std::uint8_t opcodeByte(Opcode op, std::uint8_t keyId) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(op) << 3 | (keyId & 7));
}
inline Opcode opcodeOf(std::uint8_t b) {
  // The result is not checked, so a byte whose top five bits match no enumerator still yields an
  // Opcode value.
  return static_cast<Opcode>(b >> 3);
}
inline std::uint8_t keyIdOf(std::uint8_t b) {
  return b & 7;
}

// AckV1 counts as control here; DataV1, DataV2 and any value outside the list return false.
inline bool isControlOpcode(Opcode op) {
  switch (op) {
    case Opcode::SoftResetV1:
    case Opcode::ControlV1:
    case Opcode::AckV1:
    case Opcode::HardResetClientV2:
    case Opcode::HardResetServerV2:
    case Opcode::HardResetClientV3:
    case Opcode::ControlWkcV1:
      return true;
    default:
      return false;
  }
}

}  // namespace ovpn
