/*
 * Reads one page of notices from raw bytes and writes it back as JSON. decode is the strict path:
 * a byte cap before parsing, the JSON reader held to the same cap, the plain fromJson shape, then
 * the item count, id uniqueness and every notice's rule, in that order. fromJson on its own
 * refuses only a missing or mistyped key.
 */
#include "TeskCore/membership/NoticePage.hpp"

#include <ostream>
#include <set>

#include "TeskCore/membership/ServiceFailure.hpp"

namespace tesk {

NoticePage NoticePage::decode(std::string_view data) {
  const auto refuse = [] { return ServiceFailure(ServiceFailure::Kind::invalidResponse); };
  // Checked before parsing, so oversized data never reaches the reader.
  if (data.size() > maximumBytes) throw refuse();
  JsonLimits limits;
  limits.maxBytes = maximumBytes;
  NoticePage page = fromJson(JsonReader(limits).parseObject(data));
  // The count is judged after a full parse: a 21-item page within 1 MiB is read completely, then
  // refused.
  if (page.items.size() > maximumItems) throw refuse();
  // The views point into the strings of page.items, which stay unchanged for as long as the set is
  // used.
  std::set<std::string_view> ids;
  for (const auto& item : page.items) {
    // insert reports false as its second value when the id is already present, so a repeat is
    // refused.
    if (!ids.insert(item.id).second) throw refuse();
  }
  for (const auto& item : page.items) {
    if (!item.passesNoticeRule()) throw refuse();
  }
  return page;
}

NoticePage NoticePage::fromJson(const JsonObject& object) {
  NoticePage page;
  for (const auto& item : object.requireArray("items").objects()) {
    page.items.push_back(Notice::fromJson(item));
  }
  page.hasMore = object.requireBool("hasMore");
  return page;
}

Json::Value NoticePage::toJson() const {
  Json::Value value(Json::objectValue);
  Json::Value list(Json::arrayValue);
  for (const auto& item : items) list.append(item.toJson());
  value["items"] = std::move(list);
  value["hasMore"] = hasMore;
  return value;
}

std::ostream& operator<<(std::ostream& os, const NoticePage& page) {
  return os << "NoticePage(" << page.items.size() << " items, hasMore: " << page.hasMore << ")";
}

}  // namespace tesk
