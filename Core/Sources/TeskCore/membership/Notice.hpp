// One notice the service publishes to its members.
#pragma once

#include <iosfwd>
#include <string>

#include <json/value.h>

#include "TeskSupport/Json.hpp"

namespace tesk {

// Equality over all four fields; identity for lists: `id`.
struct Notice {
  std::string id;           // 32 lower-case hex digits, unique within a page
  std::string title;        // at most 160 UTF-16 units
  std::string content;      // at most 12000 UTF-16 units, line breaks as sent
  std::string publishedAt;  // free text

  static constexpr std::size_t maximumTitleUnits = 160;
  static constexpr std::size_t maximumContentUnits = 12000;

  // All four keys required; other keys ignored. Throws JsonError.
  static Notice fromJson(const JsonObject& object);
  Json::Value toJson() const;

  // The id is 32 bytes of 0-9 and a-f, the title and content within their UTF-16 bounds.
  bool passesNoticeRule() const;

  friend bool operator==(const Notice&, const Notice&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Notice& notice);
};

}  // namespace tesk
