/*
 * Checks that SSTPPPCredentials keeps its user name and secret unchanged, prints without revealing
 * them, and enforces length and encoding limits by throwing SSTPPPPError.
 */
#include <gtest/gtest.h>

#include <string>

#include "TeskCore/sstp/SSTPPPCredentials.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {
namespace {

TEST(SSTPPPCredentialsTest, KeepsBothValues) {
  // Non-ASCII text and a backslash are kept as given.
  const SSTPPPCredentials credentials("CORP\\alice", "pässwörd");
  EXPECT_EQ(credentials.username(), "CORP\\alice");
  EXPECT_EQ(credentials.secret(), "pässwörd");
  EXPECT_EQ(testing::PrintToString(credentials), "SSTPPPCredentials(redacted)");
}

TEST(SSTPPPCredentialsTest, Limits) {
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E: two UTF-16 units
  const std::string hangul = "\xEA\xB0\x80";    // U+AC00: one unit, three bytes
  std::string units256;
  for (int i = 0; i < 128; ++i) units256 += clef;  // 256 units in 128 characters
  struct Case {
    const char* what;
    std::string username;
    std::string secret;
    bool accepted;
  };
  // User names are limited to 1 to 1024 bytes of UTF-8 without NUL. Secrets are limited to 1 to
  // 256 UTF-16 units: 128 non-BMP characters (512 bytes) pass, and 256 Hangul characters (768
  // bytes) pass because each counts as one unit.
  const Case cases[] = {
      {"user of 1024 bytes", std::string(1024, 'u'), "s", true},
      {"user of 1025 bytes", std::string(1025, 'u'), "s", false},
      {"empty user", "", "s", false},
      {"user with NUL", std::string("a\0b", 3), "s", false},
      {"user not UTF-8", "user\xFF", "s", false},
      {"secret of 256 units", "u", std::string(256, 's'), true},
      {"secret of 257 units", "u", std::string(257, 's'), false},
      {"256 units, non-BMP counts two", "u", units256, true},
      {"257 units, non-BMP counts two", "u", units256 + "s", false},
      {"256 three-byte characters", "u",
       [&] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += hangul;
         return s;
       }(),
       true},
      {"empty secret", "u", "", false},
      {"secret not UTF-8", "u", "\xC3\x28", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.accepted) {
      // The temporary is built only to see whether the constructor throws.
      EXPECT_NO_THROW(SSTPPPCredentials(c.username, c.secret));
    } else {
      EXPECT_THROW(SSTPPPCredentials(c.username, c.secret), SSTPPPPError);
    }
  }
}

}  // namespace
}  // namespace tesk
