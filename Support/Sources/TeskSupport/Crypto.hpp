// Hashes, HMAC, strict base64, secure random bytes and UUIDs over OpenSSL 3 and getrandom.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::crypto {

// Sets libcrypto up from its built-in defaults, without reading the system's OpenSSL
// configuration file: for a process that uses libcrypto only for hashes and AEAD from the
// default provider. Reading the file would keep libcrypto's configuration machinery resident for
// the process's life, and a broken file would fail every hash.
// Takes effect only as the process's first use of libcrypto. Throws std::runtime_error if
// libcrypto cannot be set up.
void initialiseWithBuiltInDefaults();

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

// Views of text as bytes, so every function takes both.
inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The digests and the HMAC throw std::runtime_error when libcrypto fails them (as it does every
// hash once it could not be set up), rather than return a digest that was never computed.
Sha256Digest sha256(std::span<const std::uint8_t> data);
inline Sha256Digest sha256(std::string_view data) {
  return sha256(bytesOf(data));
}
// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::span<const std::uint8_t> data);
inline std::string sha256Hex(std::string_view data) {
  return sha256Hex(bytesOf(data));
}

Sha1Digest sha1(std::span<const std::uint8_t> data);
inline Sha1Digest sha1(std::string_view data) {
  return sha1(bytesOf(data));
}

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Lower-case hexadecimal digits, two per byte, no separators.
std::string hexLower(std::span<const std::uint8_t> data);

// Standard alphabet (RFC 4648 section 4) with "=" padding.
std::string base64Encode(std::span<const std::uint8_t> data);
inline std::string base64Encode(std::string_view data) {
  return base64Encode(bytesOf(data));
}
// Strict: none for a length that is not a multiple of 4, a character outside the alphabet
// (whitespace and line breaks included), padding anywhere but at the end or more than two "=",
// or non-zero unused bits before the padding (so every byte string has one accepted text).
std::optional<Bytes> base64Decode(std::string_view text);

// Fills `out` from the kernel's random source (getrandom, blocking until seeded).
// Throws std::system_error if the kernel refuses.
void fillRandom(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);

// A random (version 4) UUID in upper-case canonical form,
// e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string uuidString();

}  // namespace tesk::crypto
