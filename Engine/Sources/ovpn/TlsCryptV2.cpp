/*
 * Implements the tls-crypt-v2 packet transform. The constructor slices four 32-byte keys out of
 * the 256-byte Kc by role. wrap() writes the 17-byte header, tags header and plaintext with
 * HMAC-SHA256, and encrypts with AES-256-CTR using the tag's first 16 bytes as the counter block.
 * unwrap() reverses this and demands a strictly rising (time, packet id) counter, so calls must
 * follow the stream's order.
 */
#include "ovpn/TlsCryptV2.hpp"

#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <stdexcept>

namespace ovpn {
namespace {

// Hashes a followed by b as one message; on any Mbed TLS failure the context is freed before the
// throw.
Bytes hmacSha256(const Bytes& key, ByteView a, ByteView b) {
  Bytes out(32);
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  int rc = mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  if (rc == 0) rc = mbedtls_md_hmac_starts(&ctx, key.data(), key.size());
  if (rc == 0) rc = mbedtls_md_hmac_update(&ctx, a.data(), a.size());
  if (rc == 0) rc = mbedtls_md_hmac_update(&ctx, b.data(), b.size());
  if (rc == 0) rc = mbedtls_md_hmac_finish(&ctx, out.data());
  mbedtls_md_free(&ctx);
  if (rc != 0) throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

// CTR is symmetric, so this both encrypts and decrypts; iv must point to at least 16 readable
// bytes. An empty input skips the cipher call and yields an empty result.
Bytes aes256Ctr(const Bytes& key, const std::uint8_t* iv, ByteView in) {
  Bytes out(in.size());
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  unsigned char counter[16];
  unsigned char stream[16] = {};
  std::copy(iv, iv + 16, counter);
  std::size_t off = 0;
  int rc = mbedtls_aes_setkey_enc(&aes, key.data(), 256);
  if (rc == 0 && !in.empty()) {
    rc = mbedtls_aes_crypt_ctr(&aes, in.size(), &off, counter, stream, in.data(), out.data());
  }
  mbedtls_aes_free(&aes);
  if (rc != 0) throw std::runtime_error("AES-256-CTR failed");
  return out;
}

// Ors every byte difference together, so the loop always covers all n bytes instead of returning
// at the first mismatch.
bool equalConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// The caller keeps from + n within b; nothing here checks it.
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

}  // namespace

TlsCryptV2::TlsCryptV2(const TlsCryptV2Key& key, Role role, std::uint32_t time,
                       std::uint32_t firstPacketId)
    : wkc_(key.wkc), time_(time), nextPacketId_(firstPacketId) {
  if (key.kc.size() != TlsCryptV2Key::kKcSize) throw std::invalid_argument("Kc must be 256 bytes");
  // Half 0 ([0,128)) protects server-to-client packets, half 1 client-to-server.
  std::size_t send = role == Role::Client ? 128 : 0;
  std::size_t recv = role == Role::Client ? 0 : 128;
  sendCipherKey_ = slice(key.kc, send, 32);
  sendHmacKey_ = slice(key.kc, send + 64, 32);
  recvCipherKey_ = slice(key.kc, recv, 32);
  recvHmacKey_ = slice(key.kc, recv + 64, 32);
}

std::optional<Bytes> TlsCryptV2::wrap(std::uint8_t opByte, std::uint64_t sessionId,
                                      ByteView plaintext, bool appendWkc) {
  if (exhausted_) return std::nullopt;
  // Id 0xffffffff is still sent, but the flag makes the next call return nullopt instead of
  // letting the counter wrap to 0.
  if (nextPacketId_ == 0xffffffffu) exhausted_ = true;  // this is the last id
  Bytes out;
  out.reserve(kOverhead + plaintext.size() + (appendWkc ? wkc_.size() : 0));
  ByteWriter w(out);
  w.u8(opByte);
  w.u64(sessionId);
  w.u32(nextPacketId_++);
  w.u32(time_);
  // The header is the first 17 bytes written so far.
  Bytes tag = hmacSha256(sendHmacKey_, ByteView(out.data(), kHeaderSize), plaintext);
  w.bytes(tag);
  w.bytes(aes256Ctr(sendCipherKey_, tag.data(), plaintext));
  if (appendWkc) w.bytes(wkc_);
  return out;
}

std::variant<TlsCryptV2::Unwrapped, TlsCryptV2::Error> TlsCryptV2::unwrap(ByteView packet) {
  if (packet.size() < kOverhead) return Error::TooShort;
  ByteReader r(packet);
  Unwrapped u;
  u.opByte = r.u8();
  u.sessionId = r.u64();
  std::uint32_t packetId = r.u32();
  std::uint32_t time = r.u32();
  ByteView tag = r.take(kTagSize);
  ByteView cipher = r.rest();
  // Decryption must come first because the tag covers the plaintext, not the ciphertext.
  u.plaintext = aes256Ctr(recvCipherKey_, tag.data(), cipher);
  Bytes expected = hmacSha256(recvHmacKey_, packet.first(kHeaderSize), u.plaintext);
  if (!equalConstantTime(expected.data(), tag.data(), kTagSize)) return Error::BadTag;
  // Time fills the high 32 bits, so any newer time outranks any packet id: time 5 id 1 beats time
  // 4 id 0xffffffff.
  std::uint64_t counter = static_cast<std::uint64_t>(time) << 32 | packetId;
  // Runs only after the tag verifies, and the counter moves only on an accepted packet, so a
  // forged packet cannot advance it.
  if (receivedAny_ && counter <= lastReceived_) return Error::Replay;
  receivedAny_ = true;
  lastReceived_ = counter;
  return u;
}

}  // namespace ovpn
