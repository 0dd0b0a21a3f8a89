// The plaintext of a control packet: acks, message id and payload.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ovpn/Bytes.hpp"

namespace ovpn {

// Layout: ack count (1) | acked ids (4 each) | peer session id (8, only with
// acks) | message id (4, absent in ACK_V1) | payload.
struct ControlMessage {
  static constexpr std::size_t kMaxAcks = 8;

  std::vector<std::uint32_t> acks;
  std::uint64_t ackedSessionId = 0;  // the peer's session id, meaningful with acks
  std::optional<std::uint32_t> messageId;
  Bytes payload;

  Bytes encode() const;
  // nullopt on a truncated message, more than kMaxAcks acks, or an ACK_V1
  // (withMessageId false) that carries payload bytes.
  static std::optional<ControlMessage> decode(ByteView plaintext, bool withMessageId);

  bool operator==(const ControlMessage&) const = default;
};

}  // namespace ovpn
