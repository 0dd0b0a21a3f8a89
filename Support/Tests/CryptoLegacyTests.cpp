/*
 * Known-answer checks for the legacy digest md4 and for desEncryptBlock, comparing hexLower output
 * with fixed expected strings.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/CryptoLegacy.hpp"

namespace tesk::crypto {
namespace {

TEST(CryptoLegacyTest, MD4KnownAnswers) {
  // RFC 1320 appendix A.5.
  EXPECT_EQ(hexLower(md4(bytesOf(""))), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(hexLower(md4(bytesOf("abc"))), "a448017aaf21d8525fc10ae87aa6729d");
  // This 80-byte input is longer than one 64-byte block, so the padding falls in a second block.
  EXPECT_EQ(hexLower(md4(bytesOf("12345678901234567890123456789012345678901234567890123456789012"
                                 "345678901234567890"))),
            "e33b4ddc9c38f2199c3e7b164fcc0536");
}

TEST(CryptoLegacyTest, DESSingleBlock) {
  // The classic worked example of DES: key 133457799BBCDFF1, plaintext 0123456789ABCDEF.
  const std::array<std::uint8_t, 8> key{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  const std::array<std::uint8_t, 8> in{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::array<std::uint8_t, 8> out{};
  ASSERT_TRUE(desEncryptBlock(key, in, out));
  EXPECT_EQ(hexLower(out), "85e813540f0ab405");
  // Parity bits do not change the result.
  auto flipped = key;
  // Flipping the lowest bit of every key byte must leave the ciphertext unchanged, since DES does
  // not use those bits.
  for (auto& b : flipped) b ^= 1;
  std::array<std::uint8_t, 8> again{};
  ASSERT_TRUE(desEncryptBlock(flipped, in, again));
  EXPECT_EQ(again, out);
}

}  // namespace
}  // namespace tesk::crypto
