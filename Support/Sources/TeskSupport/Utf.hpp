// UTF-8 helpers: validation, scalar decoding and the length measures the limits use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::utf {

// True when `text` is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool isValidUtf8(std::string_view text);

// The Unicode scalars of `text`, or none when it is not valid UTF-8.
std::optional<std::vector<char32_t>> scalars(std::string_view text);

// Decodes the scalar that starts at `offset` and advances `offset` past it; none (offset
// unchanged) at the end or at an invalid sequence.
std::optional<char32_t> nextScalar(std::string_view text, std::size_t& offset);

// The number of Unicode scalars (code points) in `text`: the length a limit "in characters"
// measures. None when `text` is not valid UTF-8.
std::optional<std::size_t> scalarCount(std::string_view text);

// Length in UTF-16 code units (a scalar above U+FFFF counts 2). Invalid sequences count one
// unit per byte, as a replacement character each would.
std::size_t utf16Length(std::string_view text);

// Appends the UTF-8 form of `scalar` (a valid scalar value).
void appendUtf8(std::string& out, char32_t scalar);

// ASCII letters lowered; every other byte unchanged.
std::string asciiLowercase(std::string_view text);

}  // namespace tesk::utf
