// MD4 and single-block DES, the two old primitives MS-CHAPv2 is built on; for nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tesk::crypto {

using Md4Digest = std::array<std::uint8_t, 16>;

// MD4 of `data` (RFC 1320).
Md4Digest md4(std::span<const std::uint8_t> data);

// Encrypts one 8-byte block with single DES in ECB mode under an 8-byte key (the low bit of each
// key byte is parity and does not change the result). False when the primitive fails; `out` is
// then zeroed.
bool desEncryptBlock(std::span<const std::uint8_t, 8> key, std::span<const std::uint8_t, 8> in,
                     std::span<std::uint8_t, 8> out);

}  // namespace tesk::crypto
