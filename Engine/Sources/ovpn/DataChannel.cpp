#include "ovpn/DataChannel.hpp"

#include <mbedtls/cipher.h>
#include <mbedtls/platform_util.h>

#include <cstring>

#include "ovpn/Opcode.hpp"

namespace ovpn {

bool ReplayWindow::accept(std::uint32_t id) {
  if (id == 0) return false;
  if (id > highest_) {
    std::uint32_t shift = id - highest_;
    seen_ = shift >= 64 ? 0 : seen_ << shift;
    seen_ |= 1;
    highest_ = id;
    return true;
  }
  std::uint32_t back = highest_ - id;
  if (back >= kSize) return false;
  std::uint64_t bit = std::uint64_t{1} << back;
  if (seen_ & bit) return false;
  seen_ |= bit;
  return true;
}

struct DataChannel::Key {
  std::uint8_t keyId = 0;
  mbedtls_cipher_context_t enc;
  mbedtls_cipher_context_t dec;
  std::uint8_t encIv[8] = {};
  std::uint8_t decIv[8] = {};
  std::uint32_t nextPacketId = 1;
  ReplayWindow replay;

  Key() {
    mbedtls_cipher_init(&enc);
    mbedtls_cipher_init(&dec);
  }
  ~Key() {
    mbedtls_cipher_free(&enc);
    mbedtls_cipher_free(&dec);
    mbedtls_platform_zeroize(encIv, sizeof encIv);
    mbedtls_platform_zeroize(decIv, sizeof decIv);
  }
};

std::optional<DataChannel::Cipher> DataChannel::cipherFromName(const std::string& name) {
  if (name == "AES-256-GCM") return Cipher::Aes256Gcm;
  if (name == "AES-128-GCM") return Cipher::Aes128Gcm;
  if (name == "CHACHA20-POLY1305") return Cipher::ChaCha20Poly1305;
  return std::nullopt;
}

DataChannel::DataChannel(Role role) : role_(role) {}
DataChannel::~DataChannel() = default;

bool DataChannel::hasKey() const {
  return current_ != nullptr;
}

bool DataChannel::needsRenewal() const {
  return current_ && (current_->nextPacketId >= kRenewAt || current_->nextPacketId == 0);
}

void DataChannel::expire(std::chrono::steady_clock::time_point now) {
  if (previous_ && now >= previousUntil_) previous_.reset();
}

bool DataChannel::installKey(std::uint8_t keyId, Cipher cipher, ByteView km,
                             std::chrono::steady_clock::time_point now) {
  if (km.size() < kKeyMaterialSize) return false;
  mbedtls_cipher_type_t type = cipher == Cipher::Aes256Gcm   ? MBEDTLS_CIPHER_AES_256_GCM
                               : cipher == Cipher::Aes128Gcm ? MBEDTLS_CIPHER_AES_128_GCM
                                                             : MBEDTLS_CIPHER_CHACHA20_POLY1305;
  const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(type);
  if (info == nullptr) return false;
  int keyBits = static_cast<int>(info->key_bitlen);
  auto key = std::make_unique<Key>();
  key->keyId = keyId & 7;
  // The client encrypts with the c2s half and decrypts with s2c; a server the other way.
  std::size_t encBase = role_ == Role::Client ? 0 : 128;
  std::size_t decBase = role_ == Role::Client ? 128 : 0;
  if (mbedtls_cipher_setup(&key->enc, info) != 0 || mbedtls_cipher_setup(&key->dec, info) != 0 ||
      mbedtls_cipher_setkey(&key->enc, km.data() + encBase, keyBits, MBEDTLS_ENCRYPT) != 0 ||
      mbedtls_cipher_setkey(&key->dec, km.data() + decBase, keyBits, MBEDTLS_DECRYPT) != 0) {
    return false;
  }
  std::memcpy(key->encIv, km.data() + encBase + 64, 8);
  std::memcpy(key->decIv, km.data() + decBase + 64, 8);
  key->nextPacketId = firstPacketId_;
  firstPacketId_ = 1;
  previous_ = std::move(current_);
  previousUntil_ = now + kTransitionWindow;
  current_ = std::move(key);
  return true;
}

DataChannel::Key* DataChannel::keyFor(std::uint8_t keyId) {
  if (current_ && current_->keyId == keyId) return current_.get();
  if (previous_ && previous_->keyId == keyId) return previous_.get();
  return nullptr;
}

std::optional<Bytes> DataChannel::encrypt(ByteView payload) {
  if (!current_ || current_->nextPacketId == 0) return std::nullopt;  // 0: ids wrapped
  Key& k = *current_;
  std::uint32_t packetId = k.nextPacketId++;
  Bytes out(kHeaderSize + kTagSize + payload.size() + kTagSize);
  out[0] = opcodeByte(Opcode::DataV2, k.keyId);
  out[1] = static_cast<std::uint8_t>(peerId_ >> 16);
  out[2] = static_cast<std::uint8_t>(peerId_ >> 8);
  out[3] = static_cast<std::uint8_t>(peerId_);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(packetId >> (24 - 8 * i));
  std::uint8_t nonce[12];
  std::memcpy(nonce, out.data() + 4, 4);
  std::memcpy(nonce + 4, k.encIv, 8);
  // Mbed TLS writes ciphertext‖tag; the wire wants the tag first, so write
  // after the header's tag slot and move the tag in front.
  std::size_t olen = 0;
  std::uint8_t* body = out.data() + kHeaderSize + kTagSize;
  if (mbedtls_cipher_auth_encrypt_ext(&k.enc, nonce, sizeof nonce, out.data(), kHeaderSize,
                                      payload.data(), payload.size(), body,
                                      payload.size() + kTagSize, &olen, kTagSize) != 0 ||
      olen != payload.size() + kTagSize) {
    return std::nullopt;
  }
  std::memcpy(out.data() + kHeaderSize, body + payload.size(), kTagSize);
  out.resize(kHeaderSize + kTagSize + payload.size());
  return out;
}

DataChannel::Decrypt DataChannel::decrypt(ByteView packet, Bytes& payload) {
  if (packet.empty()) return Decrypt::TooShort;
  if (opcodeOf(packet[0]) != Opcode::DataV2) return Decrypt::NotData;
  if (packet.size() < kHeaderSize + kTagSize) return Decrypt::TooShort;
  Key* k = keyFor(keyIdOf(packet[0]));
  if (k == nullptr) return Decrypt::UnknownKey;
  std::uint32_t packetId = static_cast<std::uint32_t>(packet[4]) << 24 |
                           static_cast<std::uint32_t>(packet[5]) << 16 |
                           static_cast<std::uint32_t>(packet[6]) << 8 | packet[7];
  std::uint8_t nonce[12];
  std::memcpy(nonce, packet.data() + 4, 4);
  std::memcpy(nonce + 4, k->decIv, 8);
  std::size_t clen = packet.size() - kHeaderSize - kTagSize;
  // Mbed TLS wants ciphertext‖tag; the wire has the tag first.
  Bytes& input = scratch_;
  input.resize(clen + kTagSize);
  std::memcpy(input.data(), packet.data() + kHeaderSize + kTagSize, clen);
  std::memcpy(input.data() + clen, packet.data() + kHeaderSize, kTagSize);
  payload.resize(clen);
  std::size_t olen = 0;
  if (mbedtls_cipher_auth_decrypt_ext(&k->dec, nonce, sizeof nonce, packet.data(), kHeaderSize,
                                      input.data(), input.size(), payload.data(), payload.size(),
                                      &olen, kTagSize) != 0 ||
      olen != clen) {
    payload.clear();
    return Decrypt::AuthFailed;
  }
  if (!k->replay.accept(packetId)) {
    payload.clear();
    return Decrypt::Replay;
  }
  return Decrypt::Ok;
}

}  // namespace ovpn
