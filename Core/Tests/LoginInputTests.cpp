#include <gtest/gtest.h>

#include <string>

#include "TeskCore/membership/LoginInput.hpp"
#include "TeskCore/membership/MemberFailure.hpp"

namespace tesk {
namespace {

using Kind = MemberFailure::Kind;

std::optional<Kind> failureOf(const std::string& typed) {
  try {
    (void)LoginInput::username(typed);
  } catch (const MemberFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

TEST(LoginInputTest, TrimsBlanksAndKeepsEverythingElse) {
  const std::pair<std::string, std::string> accepted[] = {
      {" \t MyName\r\n", "MyName"},
      {"\xC2\xA0\xE3\x80\x80user\xE2\x80\xA8", "user"},  // no-break, ideographic, line sep.
      {"\xED\x99\x8D\xEA\xB8\xB8\xEB\x8F\x99", "\xED\x99\x8D\xEA\xB8\xB8\xEB\x8F\x99"},  // Hangul
      {"caf\xC3\xA9", "caf\xC3\xA9"},    // precomposed, sent as typed
      {"cafe\xCC\x81", "cafe\xCC\x81"},  // decomposed, sent as typed
      {"a.b_c-d@e+f!", "a.b_c-d@e+f!"},
  };
  for (const auto& [typed, sent] : accepted) EXPECT_EQ(LoginInput::username(typed), sent);
}

TEST(LoginInputTest, RefusesEmptyBlankAndInvisibleCharacters) {
  const std::pair<std::string, Kind> refused[] = {
      {"", Kind::invalidInput},
      {" \t\n\xE3\x80\x80", Kind::invalidInput},
      {"a b", Kind::usernameFormatting},
      {"a\tb", Kind::usernameFormatting},
      {"a\xC2\xA0"
       "b",
       Kind::usernameFormatting},  // no-break space
      {"a\xE2\x80\x8B"
       "b",
       Kind::usernameFormatting},  // U+200B inside
      {"\xE2\x80\x8B"
       "ab",
       Kind::usernameFormatting},  // U+200B at the start is not trimmed
      {"ab\xE2\x80\x8B", Kind::usernameFormatting},
      {"\xE2\x80\x8C", Kind::usernameFormatting},  // a lone U+200C is not "empty"
      {"\xE2\x80\x8C"
       "ab",
       Kind::usernameFormatting},
      {"a\xE2\x80\x8D"
       "b",
       Kind::usernameFormatting},
      {"ab\xE2\x81\xA0", Kind::usernameFormatting},    // U+2060
      {" ab\xEF\xBB\xBF ", Kind::usernameFormatting},  // U+FEFF inside the trimmed text
      {"\xEF\xBB\xBF"
       "ab",
       Kind::usernameFormatting},
      {"ab\xFF", Kind::invalidInput},  // not UTF-8
  };
  for (const auto& [typed, kind] : refused) EXPECT_EQ(failureOf(typed), kind) << typed;
}

}  // namespace
}  // namespace tesk
