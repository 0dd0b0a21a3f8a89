/*
 * Serialises a control packet's plaintext in the layout the header describes and parses it back.
 * decode reads the same fields in the same order and checks the reader's ok() once after the fixed
 * part, so a short read anywhere there gives nullopt.
 */
#include "ovpn/ControlMessage.hpp"

namespace ovpn {

Bytes ControlMessage::encode() const {
  Bytes out;
  ByteWriter w(out);
  w.u8(static_cast<std::uint8_t>(acks.size()));
  for (auto id : acks) w.u32(id);
  if (!acks.empty()) w.u64(ackedSessionId);
  if (messageId) w.u32(*messageId);
  w.bytes(payload);
  return out;
}

std::optional<ControlMessage> ControlMessage::decode(ByteView plaintext, bool withMessageId) {
  ByteReader r(plaintext);
  ControlMessage m;
  // The count is checked before any id is read, so at most kMaxAcks ids are ever read from
  // untrusted input.
  std::size_t count = r.u8();
  if (!r.ok() || count > kMaxAcks) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) m.acks.push_back(r.u32());
  if (count > 0) m.ackedSessionId = r.u64();
  if (withMessageId) m.messageId = r.u32();
  if (!r.ok()) return std::nullopt;
  ByteView rest = r.rest();
  if (!withMessageId && !rest.empty()) return std::nullopt;
  m.payload.assign(rest.begin(), rest.end());
  return m;
}

}  // namespace ovpn
