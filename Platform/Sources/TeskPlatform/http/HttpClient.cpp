/*
 * Answers header queries on a reply head: a linear, ASCII case-insensitive search for the first
 * matching field with its value trimmed, and a strict parse of the announced body length built on
 * that search.
 */
#include "TeskPlatform/http/HttpClient.hpp"

#include <charconv>
#include <cstdint>

namespace tesk::platform {

namespace {

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only 'A' to 'Z' are folded, by adding 32; other bytes compare as they are, so no locale can
    // change a match.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringASCIICase(key, name)) return std::string(trimBlanks(value));
  }
  return std::nullopt;
}

std::optional<std::size_t> HttpResponseHead::contentLength() const {
  auto value = header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, length);
  // Rejects signs, inner blanks, trailing text and values past 64 bits: "12" gives 12, while
  // "12a", "+5" and "-1" give none.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return static_cast<std::size_t>(length);
}

}  // namespace tesk::platform
