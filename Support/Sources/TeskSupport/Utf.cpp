/*
 * Decodes UTF-8 one scalar at a time in nextScalar, which isValidUtf8, scalars and scalarCount
 * loop over until the text ends, giving up at the first bad sequence. utf16Length walks the same
 * way but steps one byte past a bad sequence instead of failing. appendUtf8 encodes in the other
 * direction, and asciiLowercase maps bytes on their own.
 */
#include "TeskSupport/Utf.hpp"

namespace tesk::utf {

std::optional<char32_t> nextScalar(std::string_view text, std::size_t& offset) {
  if (offset >= text.size()) return std::nullopt;
  const auto c = static_cast<unsigned char>(text[offset]);
  if (c < 0x80) {
    ++offset;
    return c;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  // Lead bytes 0xC0 and 0xC1 fall outside every range because they could only begin an overlong
  // two-byte form, and 0xF5 and above would pass U+10FFFF, so all of them return none.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text returns none before any continuation byte is read,
  // and offset stays where it was.
  if (text.size() - offset < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto t = static_cast<unsigned char>(text[offset + i]);
    if ((t & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (t & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, surrogates and values past U+10FFFF; for example
  // E0 80 80 decodes to 0, which is below 0x800.
  if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  offset += length;
  return cp;
}

bool isValidUtf8(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (!nextScalar(text, offset)) return false;
  }
  return true;
}

std::optional<std::vector<char32_t>> scalars(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto cp = nextScalar(text, offset);
    if (!cp) return std::nullopt;
    out.push_back(*cp);
  }
  return out;
}

std::optional<std::size_t> scalarCount(std::string_view text) {
  std::size_t count = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (!nextScalar(text, offset)) return std::nullopt;
    ++count;
  }
  return count;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (auto cp = nextScalar(text, offset)) {
      // For example U+1F600 adds 2 units and U+AC00 adds 1.
      units += *cp > 0xFFFF ? 2 : 1;
    } else {
      // Skipping a single byte keeps the loop moving, so an invalid lead byte and each of its
      // stray continuation bytes count one unit apiece.
      ++units;
      ++offset;
    }
  }
  return units;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Example: U+AC00 gives 0xEA, then (0x2B0 & 0x3F) | 0x80 = 0xB0, then 0x80.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tesk::utf
