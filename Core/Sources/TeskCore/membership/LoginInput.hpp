// The user-name rule applied before any request carries a typed user name.
#pragma once

#include <string>
#include <string_view>

namespace tesk {

struct LoginInput {
  // Trims blanks (whitespace and line breaks) from both ends, then refuses a
  // name with a blank or an invisible character (U+200B, U+200C, U+200D, U+2060, U+FEFF)
  // anywhere. No case folding, no normalisation, no length limit.
  // Throws MemberFailure(invalidInput) when nothing is left or the text is not valid UTF-8,
  // MemberFailure(usernameFormatting) for a blank or invisible character inside.
  static std::string username(std::string_view typed);

  // The blank set: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000. Not U+200B: it is refused wherever it stands.
  static bool isBlank(char32_t scalar);
};

}  // namespace tesk
