/*
 * Checks the UTF helpers on one string of one-, two-, three- and four-byte sequences and on
 * malformed inputs, which both validation and scalar decoding must reject.
 */
#include <gtest/gtest.h>

#include "TeskSupport/Utf.hpp"

namespace tesk::utf {
namespace {

TEST(UtfTest, ValidatesAndCountsUtf16Units) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("a\xC3\xA9\xED\x95\x9C\xF0\x9F\x98\x80"));
  for (const char* bad :
       {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
    EXPECT_EQ(scalars(bad), std::nullopt);
  }
  // a (1) + e-acute (1) + Hangul (1) + emoji outside the basic plane (2).
  EXPECT_EQ(utf16Length("a\xC3\xA9\xED\x95\x9C\xF0\x9F\x98\x80"), 5u);
  EXPECT_EQ(scalars("a\xF0\x9F\x98\x80"), (std::vector<char32_t>{U'a', U'\U0001F600'}));
  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\uD55C', U'\U0001F600'}) appendUtf8(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xED\x95\x9C\xF0\x9F\x98\x80");
  // Only ASCII letters change case; the two-byte sequence after the space stays as it is.
  EXPECT_EQ(asciiLowercase("iPhone \xC3\x89"), "iphone \xC3\x89");
}

}  // namespace
}  // namespace tesk::utf
