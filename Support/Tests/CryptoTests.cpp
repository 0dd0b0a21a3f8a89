/*
 * Checks the digests, HMAC, base64 and random helpers against fixed vectors and format rules.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "TeskSupport/Crypto.hpp"

namespace tesk::crypto {
namespace {

TEST(CryptoTest, DigestsMatchPublishedVectors) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexLower(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 4231 test cases 2 and 1.
  EXPECT_EQ(hexLower(hmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A 20-byte key of the byte 0x0b.
  const Bytes key(20, 0x0b);
  EXPECT_EQ(hexLower(hmacSha256(key, bytesOf("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // An empty key and an empty message must not throw.
  EXPECT_NO_THROW((void)hmacSha256({}, {}));
}

TEST(CryptoTest, Base64RoundTripsRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
    const auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  // A round trip of all 256 byte values catches mistakes in any part of the alphabet.
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(CryptoTest, Base64DecodeIsStrict) {
  // Rejected cases include missing or extra padding, padding before the end, whitespace or
  // newlines, the URL-safe characters - and _, and final characters whose unused low bits are not
  // zero, as in "Zh==" and "Zm9=".
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Z===", "=Zg=", "Zm=v", "Zm9v\n", " Zm9v",
                          "Zm 9v", "Zm9v-_==", "Zh==", "Zm9=", "Zm9vYg=\n", "Zm8=="}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(CryptoTest, RandomUuidsAreVersion4InUpperCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuidString();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t p = 0; p < id.size(); ++p) {
      // Hyphens sit at 8, 13, 18 and 23, the 8-4-4-4-12 grouping, and every other character is an
      // uppercase hex digit.
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(id[p], '-') << id;
      } else {
        EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'A' && id[p] <= 'F')) << id;
      }
    }
    // Position 14 holds the version digit, and position 19 must be 8, 9, A or B, the variant
    // nibble.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // All 64 identifiers are distinct.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(randomBytes(0).size(), 0u);
  // randomBytes(0) is empty, and two separate 32-byte draws differ.
  EXPECT_NE(randomBytes(32), randomBytes(32));
}

}  // namespace
}  // namespace tesk::crypto
