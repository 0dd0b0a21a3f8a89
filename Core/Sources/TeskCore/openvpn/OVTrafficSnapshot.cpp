/*
 * Builds and checks the traffic request and reply exchanged between application and tunnel
 * service. Outgoing messages are written as jsoncpp objects through JsonWriter. Incoming text
 * passes through parseObject, which caps its size, then hasExactKeys, then per-member type and
 * value checks on the underlying jsoncpp values. Every parse or key failure is caught and turned
 * into none, so none of these functions lets a JsonError escape.
 */
#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"

#include <json/value.h>

#include <ostream>

#include "TeskSupport/Json.hpp"
#include "TeskSupport/UUIDText.hpp"

namespace tesk {

namespace {

constexpr std::size_t kRequestLimit = 256;
constexpr std::size_t kReplyLimit = 4096;
constexpr std::size_t kMaxDropName = 64;

// A non-negative integer token that fits in 64 unsigned bits; none for anything else (booleans,
// fractions, exponents, negative numbers, strings).
std::optional<std::uint64_t> strictUnsigned(const JsonValue& value) {
  // An integer token above the signed 64-bit maximum arrives as uintValue and is read unsigned;
  // any other integer token is read as signed, so negatives are refused here.
  if (!value.isIntegerToken()) return std::nullopt;
  const Json::Value& raw = value.raw();
  if (raw.type() == Json::uintValue) return raw.asUInt64();
  const auto signedValue = raw.asInt64();
  if (signedValue < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signedValue);
}

std::optional<JsonObject> parseObject(std::string_view text, std::size_t limit) {
  // Oversize text is refused before any parsing, and the reader is given the same cap.
  if (text.size() > limit) return std::nullopt;
  // Any JsonError from parsing or from the object conversion becomes none.
  try {
    JsonLimits limits;
    limits.maxBytes = limit;
    auto value = JsonReader(limits).parse(text);
    if (!value.isObject()) return std::nullopt;
    return value.asObject();
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// Turns requireExactKeys, which reports a mismatch by throwing, into a yes-or-no test.
bool hasExactKeys(const JsonObject& object, std::initializer_list<std::string_view> keys) {
  try {
    object.requireExactKeys(keys);
    return true;
  } catch (const JsonError&) {
    return false;
  }
}

// The member under `key` (present and not null), for key sets already checked exactly.
std::optional<JsonValue> member(const JsonObject& object, const char* key) {
  // Looks the key up on the raw jsoncpp object by pointer and length; find gives a null pointer
  // when the key is absent.
  const Json::Value* raw = object.raw().find(key, key + std::char_traits<char>::length(key));
  if (raw == nullptr) return std::nullopt;
  return JsonValue(nullptr, raw, key);
}

}  // namespace

std::optional<std::string> OVTrafficSnapshot::request(std::string_view attemptID) {
  // Refusing non-UUID text here means every request written by this function passes the service's
  // UUID check.
  if (!parsesAsUUID(attemptID)) return std::nullopt;
  Json::Value object(Json::objectValue);
  object["schema"] = 1;
  object["operation"] = "traffic";
  object["attemptID"] = std::string(attemptID);
  return JsonWriter::write(object);
}

std::optional<std::string> OVTrafficSnapshot::requestedAttempt(std::string_view message) {
  auto object = parseObject(message, kRequestLimit);
  // Exact keys are checked first, so an extra or missing key is refused before any value is
  // inspected.
  if (!object || !hasExactKeys(*object, {"schema", "operation", "attemptID"})) return std::nullopt;
  auto schema = member(*object, "schema");
  auto operation = member(*object, "operation");
  auto attempt = member(*object, "attemptID");
  if (!schema || !operation || !attempt) return std::nullopt;
  // A token 1 parses as intValue; a boolean, a double or a string has another jsoncpp type and is
  // refused even where asInt64 would give 1.
  if (schema->raw().type() != Json::intValue || schema->raw().asInt64() != 1) return std::nullopt;
  if (!operation->isString() || operation->raw().asString() != "traffic") return std::nullopt;
  if (!attempt->isString()) return std::nullopt;
  std::string text = attempt->raw().asString();
  if (!parsesAsUUID(text)) return std::nullopt;
  return text;
}

// Counters are written as UInt64, so values above the signed maximum survive; schema goes out as
// Int64, which decode requires to read back as intValue.
std::string OVTrafficSnapshot::encode() const {
  Json::Value object(Json::objectValue);
  object["schema"] = static_cast<Json::Int64>(schema);
  object["attemptID"] = attemptID;
  object["uploadedBytes"] = static_cast<Json::UInt64>(uploadedBytes);
  object["downloadedBytes"] = static_cast<Json::UInt64>(downloadedBytes);
  // Omitting an empty map gives the four-key form; decode also accepts an empty "drops" object,
  // and both read back as an empty map.
  if (!drops.empty()) {
    Json::Value counters(Json::objectValue);
    for (const auto& [name, count] : drops) counters[name] = static_cast<Json::UInt64>(count);
    object["drops"] = counters;
  }
  return JsonWriter::write(object);
}

std::optional<OVTrafficSnapshot> OVTrafficSnapshot::decode(std::string_view reply,
                                                           std::string_view attemptID) {
  // An invalid `attemptID` argument refuses every reply, since no decoded attemptID could then
  // equal it.
  if (reply.size() > kReplyLimit || !parsesAsUUID(attemptID)) return std::nullopt;
  auto object = parseObject(reply, kReplyLimit);
  if (!object) return std::nullopt;
  // The presence of "drops" decides which exact key set applies: five keys with it, four without.
  const auto drops = member(*object, "drops");
  if (!(drops
            ? hasExactKeys(*object,
                           {"schema", "attemptID", "uploadedBytes", "downloadedBytes", "drops"})
            : hasExactKeys(*object, {"schema", "attemptID", "uploadedBytes", "downloadedBytes"}))) {
    return std::nullopt;
  }
  auto schema = member(*object, "schema");
  auto attempt = member(*object, "attemptID");
  auto uploaded = member(*object, "uploadedBytes");
  auto downloaded = member(*object, "downloadedBytes");
  if (!schema || !attempt || !uploaded || !downloaded) return std::nullopt;
  // Signed 64-bit: a larger integer token is out of range, not a schema.
  if (schema->raw().type() != Json::intValue) return std::nullopt;
  if (!attempt->isString()) return std::nullopt;
  // Counters go through strictUnsigned, so -1, 2.5 or true gives none.
  auto up = strictUnsigned(*uploaded);
  auto down = strictUnsigned(*downloaded);
  if (!up || !down) return std::nullopt;
  OVTrafficSnapshot snapshot(attempt->raw().asString(), *up, *down);
  if (drops) {
    if (!drops->isObject()) return std::nullopt;
    const Json::Value& counters = drops->raw();
    // A reply with more than 32 counters is refused as a whole rather than cut down.
    if (counters.size() > maxDropCounters) return std::nullopt;
    for (auto it = counters.begin(); it != counters.end(); ++it) {
      const std::string name = it.name();
      if (name.empty() || name.size() > kMaxDropName) return std::nullopt;
      // Each counter is wrapped as a JsonValue, so the same integer-token test applies as for the
      // byte counts.
      auto count = strictUnsigned(JsonValue(nullptr, &*it, name));
      if (!count) return std::nullopt;
      snapshot.drops[name] = *count;
    }
  }
  // Schema and attempt are compared only after every field has parsed; for example, a schema of 2
  // or an attemptID that differs only in letter case gives none.
  snapshot.schema = schema->raw().asInt64();
  if (snapshot.schema != 1 || snapshot.attemptID != attemptID) return std::nullopt;
  return snapshot;
}

// The drop counters are not printed.
std::ostream& operator<<(std::ostream& os, const OVTrafficSnapshot& snapshot) {
  return os << "OVTrafficSnapshot(schema " << snapshot.schema << ", attempt " << snapshot.attemptID
            << ", up " << snapshot.uploadedBytes << ", down " << snapshot.downloadedBytes << ")";
}

}  // namespace tesk
