// tls-crypt-v2 wrapping of control packets: HMAC-SHA256 tag then AES-256-CTR.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "ovpn/Bytes.hpp"
#include "ovpn/TlsCryptV2Key.hpp"

namespace ovpn {

// Wrapped layout: op|kid (1) | sender session id (8) | packet id (4) | time (4)
// | tag (32) | AES-256-CTR(plaintext), tag = HMAC over the 17 header bytes and
// the plaintext, CTR IV = tag[0,16). The client sends with the Kc half at 128
// and receives with the half at 0. I/O-free and not thread-safe.
class TlsCryptV2 {
 public:
  static constexpr std::size_t kHeaderSize = 17;
  static constexpr std::size_t kTagSize = 32;
  static constexpr std::size_t kOverhead = kHeaderSize + kTagSize;

  enum class Role { Client, Server };  // Server exists for tests that play the peer
  enum class Error { TooShort, BadTag, Replay };

  struct Unwrapped {
    std::uint8_t opByte = 0;
    std::uint64_t sessionId = 0;
    Bytes plaintext;
  };

  // `firstPacketId` is where the send counter starts (1; tests start it near its end).
  TlsCryptV2(const TlsCryptV2Key& key, Role role, std::uint32_t time,
             std::uint32_t firstPacketId = 1);

  // Wraps one packet; appends WKc unencrypted when asked (the first packet).
  // nullopt once the packet id counter is used up: it never wraps (a repeated
  // id would be a repeated CTR IV input and a replay to the peer).
  std::optional<Bytes> wrap(std::uint8_t opByte, std::uint64_t sessionId, ByteView plaintext,
                            bool appendWkc);

  // Unwraps a packet from the peer: checks the tag, then that the replay
  // counter (time, id) grows strictly (TCP delivers in order). A packet that
  // carries WKc (only a server sees those) must be passed without it.
  std::variant<Unwrapped, Error> unwrap(ByteView packet);

 private:
  Bytes sendCipherKey_, sendHmacKey_, recvCipherKey_, recvHmacKey_;
  Bytes wkc_;
  std::uint32_t time_;
  std::uint32_t nextPacketId_;
  bool exhausted_ = false;
  std::uint64_t lastReceived_ = 0;
  bool receivedAny_ = false;
};

}  // namespace ovpn
