/*
 * Encrypts and decrypts DATA_V2 packets with an OpenSSL AEAD cipher. installKey turns key material
 * into one keyed context and one 8-byte IV per direction. It makes the new key current and keeps
 * the old one as previous until the transition window passes, which expire() checks. encrypt
 * always uses the current key; decrypt picks current or previous by the packet's key id, then
 * authenticates, then checks replay.
 */
#include "ovpn/DataChannel.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "ovpn/Opcode.hpp"

namespace ovpn {

// Bit n of seen_ marks id highest_-n. Example: highest 10 with seen 1, then id 12 shifts by 2 to
// 0b100, sets bit 0 and makes 12 the highest. A second id 10 then finds bit 2 set and is refused.
// A shift of 64 or more clears the map outright, since shifting a 64-bit value that far is
// undefined.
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

// One key in both directions: an OpenSSL AEAD context per direction, keyed
// once; each packet only sets its nonce.
struct DataChannel::Key {
  std::uint8_t keyId = 0;
  // Each context is allocated with its key and freed in the destructor; copying is deleted so each
  // context has one owner.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  std::uint8_t encIv[8] = {};
  std::uint8_t decIv[8] = {};
  // Starts at 1 because the replay window never accepts 0.
  std::uint32_t nextPacketId = 1;
  ReplayWindow replay;

  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    OPENSSL_cleanse(encIv, sizeof encIv);
    OPENSSL_cleanse(decIv, sizeof decIv);
  }
};

namespace {

const EVP_CIPHER* evpCipher(DataChannel::Cipher c) {
  switch (c) {
    case DataChannel::Cipher::Aes128Gcm:
      return EVP_aes_128_gcm();
    case DataChannel::Cipher::Aes256Gcm:
      return EVP_aes_256_gcm();
    case DataChannel::Cipher::ChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// The IV length is set to 12 between choosing the cipher and loading the key; the nonce itself is
// supplied per packet. A null context from a failed allocation fails here.
bool keyContext(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const std::uint8_t* key, int enc) {
  return ctx != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, enc) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, enc) == 1;
}

// Nonce: the 4 packet-id bytes as they appear on the wire, then the direction's 8-byte IV.
void nonceOf(std::uint8_t (&nonce)[12], const std::uint8_t* packetId, const std::uint8_t* iv) {
  std::memcpy(nonce, packetId, 4);
  std::memcpy(nonce + 4, iv, 8);
}

}  // namespace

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
  // Renewal is due once ids reach kRenewAt, or when they have wrapped to 0.
  return current_ && (current_->nextPacketId >= kRenewAt || current_->nextPacketId == 0);
}

void DataChannel::expire(std::chrono::steady_clock::time_point now) {
  if (previous_ && now >= previousUntil_) previous_.reset();
}

std::optional<std::chrono::steady_clock::time_point> DataChannel::nextExpiry() const {
  if (!previous_) return std::nullopt;
  return previousUntil_;
}

// Needs kKeyMaterialSize bytes. A client keys encryption at offset 0 with its IV at 64, and
// decryption at 128 with its IV at 192; a server swaps the halves. On failure nothing is replaced.
// The key id keeps its low 3 bits. firstPacketId_ is used by this one key, then reset to 1. Any
// older previous key is freed when current moves into its place.
bool DataChannel::installKey(std::uint8_t keyId, Cipher cipher, ByteView km,
                             std::chrono::steady_clock::time_point now) {
  if (km.size() < kKeyMaterialSize) return false;
  const EVP_CIPHER* evp = evpCipher(cipher);
  if (evp == nullptr) return false;
  auto key = std::make_unique<Key>();
  key->keyId = keyId & 7;
  // The client encrypts with the c2s half and decrypts with s2c; a server the other way.
  std::size_t encBase = role_ == Role::Client ? 0 : 128;
  std::size_t decBase = role_ == Role::Client ? 128 : 0;
  if (!keyContext(key->enc, evp, km.data() + encBase, 1) ||
      !keyContext(key->dec, evp, km.data() + decBase, 0)) {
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

// Refuses without a key or after ids wrapped. Output: opcode and key id, 24-bit peer id, 32-bit
// packet id, all big-endian, then the tag, then the ciphertext. Example: id 0x01020304 goes into
// bytes 4 to 7 as 01 02 03 04. The header bytes are passed as associated data by the first Update,
// which has a null output. The id is consumed even if encryption then fails.
std::optional<Bytes> DataChannel::encrypt(ByteView payload) {
  if (!current_ || current_->nextPacketId == 0) return std::nullopt;  // 0: ids wrapped
  Key& k = *current_;
  std::uint32_t packetId = k.nextPacketId++;
  Bytes out(kHeaderSize + kTagSize + payload.size());
  out[0] = opcodeByte(Opcode::DataV2, k.keyId);
  out[1] = static_cast<std::uint8_t>(peerId_ >> 16);
  out[2] = static_cast<std::uint8_t>(peerId_ >> 8);
  out[3] = static_cast<std::uint8_t>(peerId_);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(packetId >> (24 - 8 * i));
  std::uint8_t nonce[12];
  nonceOf(nonce, out.data() + 4, k.encIv);
  // Ciphertext goes straight behind the tag slot, the tag into it.
  int n = 0, last = 0;
  if (EVP_EncryptInit_ex(k.enc, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(k.enc, nullptr, &n, out.data(), static_cast<int>(kHeaderSize)) != 1 ||
      EVP_EncryptUpdate(k.enc, out.data() + kHeaderSize + kTagSize, &n, payload.data(),
                        static_cast<int>(payload.size())) != 1 ||
      EVP_EncryptFinal_ex(k.enc, out.data() + kHeaderSize + kTagSize + n, &last) != 1 ||
      static_cast<std::size_t>(n + last) != payload.size() ||
      EVP_CIPHER_CTX_ctrl(k.enc, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kHeaderSize) != 1) {
    return std::nullopt;
  }
  return out;
}

// DATA_V1 packets yield NotData. The replay window is updated only after authentication succeeds,
// so a packet that fails the tag never marks an id as seen.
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
  nonceOf(nonce, packet.data() + 4, k->decIv);
  std::size_t clen = packet.size() - kHeaderSize - kTagSize;
  payload.resize(clen);
  int n = 0, last = 0;
  // The tag is set before the data: OpenSSL checks it in Final.
  if (EVP_DecryptInit_ex(k->dec, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_CIPHER_CTX_ctrl(k->dec, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(packet.data() + kHeaderSize)) != 1 ||
      EVP_DecryptUpdate(k->dec, nullptr, &n, packet.data(), static_cast<int>(kHeaderSize)) != 1 ||
      EVP_DecryptUpdate(k->dec, payload.data(), &n, packet.data() + kHeaderSize + kTagSize,
                        static_cast<int>(clen)) != 1 ||
      EVP_DecryptFinal_ex(k->dec, payload.data() + n, &last) != 1 ||
      static_cast<std::size_t>(n + last) != clen) {
    // Holds plaintext that did not authenticate, so it is wiped before the buffer is emptied.
    OPENSSL_cleanse(payload.data(), payload.size());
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
