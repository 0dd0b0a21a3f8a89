/*
 * Writes and checks the transport-fault qualification message, which has the traffic request's
 * shape with a different operation name. All parsing and checks run inside one try block, so any
 * JsonError, whether from the reader or from requireExactKeys, yields none.
 */
#include "TeskCore/openvpn/OVTransportFaultQualification.hpp"

#include <json/value.h>

#include "TeskSupport/Json.hpp"
#include "TeskSupport/UUIDText.hpp"

namespace tesk {

namespace {
constexpr std::size_t kMessageLimit = 256;
constexpr const char* kOperation = "qualification-tcp-loss";
}  // namespace

std::optional<std::string> OVTransportFaultQualification::request(std::string_view attemptID) {
  if (!parsesAsUUID(attemptID)) return std::nullopt;
  Json::Value object(Json::objectValue);
  object["schema"] = 1;
  object["operation"] = kOperation;
  object["attemptID"] = std::string(attemptID);
  return JsonWriter::write(object);
}

std::optional<std::string> OVTransportFaultQualification::requestedAttempt(
    std::string_view message) {
  // Oversize text is refused before any parsing.
  if (message.size() > kMessageLimit) return std::nullopt;
  try {
    JsonLimits limits;
    limits.maxBytes = kMessageLimit;
    const auto value = JsonReader(limits).parse(message);
    if (!value.isObject()) return std::nullopt;
    const auto object = value.asObject();
    object.requireExactKeys({"schema", "operation", "attemptID"});
    const Json::Value& raw = object.raw();
    // requireExactKeys has already ensured that all three keys exist, so these const lookups read
    // real members rather than a default null.
    const Json::Value& schema = raw["schema"];
    // Only an intValue equal to 1 passes.
    if (schema.type() != Json::intValue || schema.asInt64() != 1) return std::nullopt;
    if (!raw["operation"].isString() || raw["operation"].asString() != kOperation) {
      return std::nullopt;
    }
    if (!raw["attemptID"].isString()) return std::nullopt;
    std::string attempt = raw["attemptID"].asString();
    if (!parsesAsUUID(attempt)) return std::nullopt;
    return attempt;
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

}  // namespace tesk
