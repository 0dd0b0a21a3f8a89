#include "TeskCore/membership/LoginInput.hpp"

#include <optional>
#include <vector>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskSupport/Utf.hpp"

namespace tesk {

namespace {

bool isInvisible(char32_t c) {
  return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF;
}

}  // namespace

bool LoginInput::isBlank(char32_t c) {
  // U+200B is not blank: like the other invisible characters it is refused even at an end,
  // so the user learns of it instead of it being dropped silently.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string LoginInput::username(std::string_view typed) {
  // Text that is not UTF-8 cannot have come from a keyboard; refuse it as bad input.
  const std::optional<std::vector<char32_t>> scalars = utf::scalars(typed);
  if (!scalars) throw MemberFailure(MemberFailure::Kind::invalidInput);

  std::size_t first = 0;
  std::size_t last = scalars->size();
  while (first < last && isBlank((*scalars)[first])) ++first;
  while (last > first && isBlank((*scalars)[last - 1])) --last;
  if (first == last) throw MemberFailure(MemberFailure::Kind::invalidInput);

  std::string trimmed;
  for (std::size_t i = first; i < last; ++i) {
    const char32_t c = (*scalars)[i];
    if (isBlank(c) || isInvisible(c)) throw MemberFailure(MemberFailure::Kind::usernameFormatting);
    utf::appendUtf8(trimmed, c);
  }
  return trimmed;
}

}  // namespace tesk
