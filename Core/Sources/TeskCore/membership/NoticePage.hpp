// One page of notices and whether a further page exists.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "TeskCore/membership/Notice.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {

struct NoticePage {
  std::vector<Notice> items;  // at most 20, in the order sent
  bool hasMore = false;

  static constexpr std::size_t maximumBytes = 1048576;
  static constexpr std::size_t maximumItems = 20;

  // The strict reader of a page: over 1 MiB -> ServiceFailure(invalidResponse); not JSON of the
  // page's shape (both keys required, other keys ignored) -> the JSON reader's JsonError
  // unchanged; over 20 items, a repeated id, or an item that breaks the notice rule ->
  // ServiceFailure(invalidResponse).
  static NoticePage decode(std::string_view data);

  // Both keys required; other keys ignored. Throws JsonError. Not judged: see decode().
  static NoticePage fromJson(const JsonObject& object);
  Json::Value toJson() const;

  friend bool operator==(const NoticePage&, const NoticePage&) = default;
  friend std::ostream& operator<<(std::ostream& os, const NoticePage& page);
};

}  // namespace tesk
