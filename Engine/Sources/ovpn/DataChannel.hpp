// The AEAD data channel: DATA_V2 packets with peer-id, packet ids, a replay
// window, and keys chosen by key id (the previous key kept for receiving).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ovpn/Bytes.hpp"

namespace ovpn {

// Packet: op 9|kid (1) | peer-id (3) | packet id (4) | tag (16) | ciphertext.
// Nonce = packet id ‖ implicit IV (8); AAD = the first 8 bytes. Keys come from
// 256 bytes of key material laid out c2s cipher (64), c2s HMAC (64), s2c
// cipher (64), s2c HMAC (64); the implicit IV is the first 8 bytes of the HMAC
// part. I/O-free and single-threaded.
class DataChannel {
 public:
  enum class Cipher { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
  enum class Role { Client, Server };  // Server exists for tests that play the peer
  enum class Decrypt { Ok, TooShort, NotData, UnknownKey, AuthFailed, Replay };

  static constexpr std::size_t kHeaderSize = 8;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kKeyMaterialSize = 256;
  static constexpr std::uint32_t kNoPeerId = 0xffffff;
  // Past this send packet id the key should be renewed (the ids must never wrap:
  // a repeated id is a repeated nonce).
  static constexpr std::uint32_t kRenewAt = 0xff000000;
  // How long the previous key still decrypts after a new one was installed.
  static constexpr std::chrono::seconds kTransitionWindow{60};

  static std::optional<Cipher> cipherFromName(const std::string& name);

  explicit DataChannel(Role role = Role::Client);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Installs the key for `keyId` and sends with it from now on; the previous
  // key stays for receiving (at most two keys) until expire() is called at or
  // after `now` + kTransitionWindow. False if the material is short.
  bool installKey(std::uint8_t keyId, Cipher cipher, ByteView keyMaterial,
                  std::chrono::steady_clock::time_point now = {});
  // Drops the previous key once its transition window has passed.
  void expire(std::chrono::steady_clock::time_point now);
  // When expire() next has a key to drop (nullopt: none).
  std::optional<std::chrono::steady_clock::time_point> nextExpiry() const;
  bool hasPreviousKey() const { return previous_ != nullptr; }
  // True once the current key's send packet ids passed kRenewAt.
  bool needsRenewal() const;
  // Where the next installed key's send packet ids start (1; tests start them
  // near the end).
  void setFirstPacketId(std::uint32_t id) { firstPacketId_ = id; }
  void setPeerId(std::uint32_t peerId) { peerId_ = peerId & 0xffffff; }
  bool hasKey() const;

  // nullopt when no key is installed or the packet ids are used up.
  std::optional<Bytes> encrypt(ByteView payload);
  // Authenticates, then checks the replay window, then hands out the payload.
  Decrypt decrypt(ByteView packet, Bytes& payload);

 private:
  struct Key;
  Key* keyFor(std::uint8_t keyId);

  Role role_;
  std::uint32_t peerId_ = kNoPeerId;
  std::unique_ptr<Key> current_;
  std::unique_ptr<Key> previous_;
  std::chrono::steady_clock::time_point previousUntil_;
  std::uint32_t firstPacketId_ = 1;
};

// A sliding window over the last 64 packet ids (ids start at 1).
class ReplayWindow {
 public:
  static constexpr std::uint32_t kSize = 64;
  // True (and the id recorded) when the id was not seen and is not too old.
  bool accept(std::uint32_t id);

 private:
  std::uint32_t highest_ = 0;
  std::uint64_t seen_ = 0;  // bit i: highest_ - i was seen
};

}  // namespace ovpn
