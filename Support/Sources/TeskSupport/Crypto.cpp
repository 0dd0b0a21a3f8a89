/*
 * Wraps libcrypto for SHA-256, SHA-1 and HMAC-SHA-256, each throwing std::runtime_error on
 * failure, and implements hex, padded standard base64 and random bytes by hand. uuidString()
 * builds a random version 4 UUID from fillRandom().
 */
#include "TeskSupport/Crypto.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>

namespace tesk::crypto {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a base64 alphabet character to its 6-bit value, e.g. 'a' to 26 and '0' to 52; anything
// else, '=' included, gives -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void initialiseWithBuiltInDefaults() {
  // Initialises without reading the OpenSSL configuration file, so only built-in defaults apply.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    throw std::runtime_error("libcrypto could not be initialised");
  }
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  if (SHA256(data.data(), data.size(), digest.data()) == nullptr) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

std::string sha256Hex(std::span<const std::uint8_t> data) {
  return hexLower(sha256(data));
}

Sha1Digest sha1(std::span<const std::uint8_t> data) {
  Sha1Digest digest{};
  if (SHA1(data.data(), data.size(), digest.data()) == nullptr) {
    throw std::runtime_error("SHA-1 failed");
  }
  return digest;
}

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // An empty key still needs a valid pointer.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* keyData = key.empty() ? &kEmpty : key.data();
  // The reported length must also equal the digest's size, or the call counts as failed.
  if (HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), data.data(), data.size(),
           digest.data(), &length) == nullptr ||
      length != digest.size()) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return digest;
}

std::string hexLower(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // High nibble first: 0xAB becomes "ab".
    out.push_back(kHexLower[b >> 4]);
    out.push_back(kHexLower[b & 0x0F]);
  }
  return out;
}

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Four characters per started group of three bytes: 2 bytes reserve 4.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kBase64[(v >> 18) & 0x3F]);
    out.push_back(kBase64[(v >> 12) & 0x3F]);
    out.push_back(kBase64[(v >> 6) & 0x3F]);
    out.push_back(kBase64[v & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  // Leftover bytes are zero-filled: for 0x61 0x62, v is 0x616200, giving indices 24, 22 and 8,
  // that is "YWI", then one '='.
  if (rest == 1) {
    const std::uint32_t v = data[i] << 16;
    out.push_back(kBase64[(v >> 18) & 0x3F]);
    out.push_back(kBase64[(v >> 12) & 0x3F]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kBase64[(v >> 18) & 0x3F]);
    out.push_back(kBase64[(v >> 12) & 0x3F]);
    out.push_back(kBase64[(v >> 6) & 0x3F]);
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  // Only padded input whose length divides by four is accepted; empty text decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = 1;
  if (text.size() >= 2 && text[text.size() - 2] == '=') {
    if (padding == 0) return std::nullopt;  // "=" followed by a data character
    padding = 2;
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t dataChars = text.size() - padding;
  std::uint32_t accumulator = 0;
  int bits = 0;
  // Each character adds 6 bits and a byte is taken out whenever 8 are held, so fewer than 8
  // remain; bits pushed past the top of the 32-bit accumulator were already output.
  for (std::size_t i = 0; i < dataChars; ++i) {
    const int v = base64Value(text[i]);
    if (v < 0) return std::nullopt;  // includes "=" in the middle and whitespace
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  // Unused low bits of the last data character must be zero.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

void fillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may fill fewer bytes than asked, so the loop resumes where it stopped; an
    // interrupted call is retried.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  fillRandom(out);
  return out;
}

std::string uuidString() {
  std::array<std::uint8_t, 16> b{};
  fillRandom(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 layout, 36 upper-case hex characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexUpper[b[i] >> 4]);
    out.push_back(kHexUpper[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace tesk::crypto
