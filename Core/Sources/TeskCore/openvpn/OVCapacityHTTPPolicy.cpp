/*
 * Classifies the service's capacity refusals from an HTTP status and body. Both public checks go
 * through the anonymous `code` helper, which turns an oversized, non-UTF-8, malformed or
 * non-object body into no code, so a JSON error never escapes.
 */
#include "TeskCore/openvpn/OVCapacityHTTPPolicy.hpp"

#include <optional>
#include <string>

#include "TeskSupport/Json.hpp"
#include "TeskSupport/Utf.hpp"

namespace tesk {

namespace {

std::optional<std::string> code(std::string_view body) {
  if (body.size() > OVCapacityHTTPPolicy::maximumBodyBytes || !utf::isValidUtf8(body)) {
    return std::nullopt;
  }
  try {
    // The reader's byte limit equals the size test above, so no body that passed that test is
    // refused for length by the parser.
    const JsonValue root =
        JsonReader(JsonLimits{.maxBytes = OVCapacityHTTPPolicy::maximumBodyBytes}).parse(body);
    if (!root.isObject()) return std::nullopt;
    // A "code" of another type is no code, like a body that is no object.
    return root.asObject().optionalString("code");
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

}  // namespace

bool OVCapacityHTTPPolicy::isFull(std::int64_t status, std::string_view body) {
  return status == 409 && code(body) == "SERVER_CAPACITY_FULL";
}

bool OVCapacityHTTPPolicy::isRetryableHTTP(std::int64_t status, std::string_view body) {
  if (body.size() > maximumBodyBytes) return false;
  const std::optional<std::string> found = code(body);
  // A 503 without a readable code compares as "", which matches none of the three names, so it is
  // retryable; a body of {"code":"AUTH_BUSY"} gives false.
  if (status == 503) {
    const std::string value = found.value_or("");
    return value != "ACTION_GUARD_UNAVAILABLE" && value != "AUTH_BUSY" &&
           value != "CAPACITY_STATE_UNAVAILABLE";
  }
  // An empty optional never equals a string, so a 409 without a readable code is retryable, and
  // only the full-server code gives false.
  if (status == 409) return found != "SERVER_CAPACITY_FULL";
  return false;
}

}  // namespace tesk
