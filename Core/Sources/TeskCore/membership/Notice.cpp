/*
 * Converts a notice to and from a JSON object and checks it against the notice rule. fromJson
 * judges nothing beyond the presence and string type of the four keys; passesNoticeRule is a
 * separate check that a caller applies afterwards.
 */
#include "TeskCore/membership/Notice.hpp"

#include <ostream>

#include "TeskSupport/Utf.hpp"

namespace tesk {

Notice Notice::fromJson(const JsonObject& object) {
  return Notice{object.requireString("id"), object.requireString("title"),
                object.requireString("content"), object.requireString("publishedAt")};
}

Json::Value Notice::toJson() const {
  Json::Value value(Json::objectValue);
  value["id"] = id;
  value["title"] = title;
  value["content"] = content;
  value["publishedAt"] = publishedAt;
  return value;
}

bool Notice::passesNoticeRule() const {
  // Exactly 32 bytes, and the loop accepts only lower-case hex, so an id written with 'A' to 'F'
  // fails.
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Lengths are counted in UTF-16 units: a 159-unit title plus one character outside the Basic
  // Multilingual Plane (2 units) gives 161 and fails.
  return utf::utf16Length(title) <= maximumTitleUnits &&
         utf::utf16Length(content) <= maximumContentUnits;
}

std::ostream& operator<<(std::ostream& os, const Notice& notice) {
  return os << "Notice(" << notice.id << ", " << notice.title << ")";
}

}  // namespace tesk
