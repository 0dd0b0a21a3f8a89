/*
 * Builds and reads the server-allocate request. The body is checked and encoded from the
 * credentials, the device id held since construction and the tried server ids. The time-out is cut
 * from the sequence's deadline, and post failures and replies are mapped into the allocation's
 * failure types. No call here sends anything or reads the clock.
 */
#include "TeskCore/openvpn/OVCentralAllocationAPI.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <json/value.h>

#include "TeskCore/membership/MemberCredentials.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberHTTPReply.hpp"
#include "TeskCore/openvpn/OVAllocationFailure.hpp"
#include "TeskCore/openvpn/OVAllocationParser.hpp"
#include "TeskCore/openvpn/OVCapacityAttemptPolicy.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Utf.hpp"

namespace tesk {

namespace {

[[noreturn]] void invalidInput() {
  throw MemberFailure(MemberFailure::Kind::invalidInput);
}

// Only ASCII lowercase letters and digits; both id checks below build on it.
bool lowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ^[A-Za-z0-9_-]{1,64}$
bool validRequestID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // A byte of a multi-byte UTF-8 sequence lies outside every accepted range, so any non-ASCII id
    // is refused.
    if (!lowerAlnum(c) && !(c >= 'A' && c <= 'Z') && c != '_' && c != '-') return false;
  }
  return true;
}

// ^[a-z0-9-]{1,64}$
bool validServerID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!lowerAlnum(c) && c != '-') return false;
  }
  return true;
}

// Valid UTF-8 of 1 to `most` code points.
bool charactersWithin(std::string_view text, std::size_t most) {
  // Counts code points, not bytes: a three-byte Hangul syllable counts once, and invalid UTF-8
  // gives no count and so false.
  const std::optional<std::size_t> count = utf::scalarCount(text);
  return count && *count >= 1 && *count <= most;
}

}  // namespace

std::string OVCentralAllocationAPI::selectRequestBody(
    const MemberCredentials& credentials, std::int64_t registrationID, std::string_view requestID,
    const std::set<std::string>& attempted) const {
  // The size of the attempted list is bounded before its members are checked one by one.
  if (registrationID <= 0 || !validRequestID(requestID) || attempted.size() > maximumAttempted) {
    invalidInput();
  }
  if (!charactersWithin(credentials.username, maximumUsernameCharacters) ||
      !charactersWithin(credentials.password, maximumPasswordCharacters) ||
      !charactersWithin(deviceID_, maximumDeviceIDCharacters)) {
    invalidInput();
  }
  for (const std::string& id : attempted) {
    if (!validServerID(id)) invalidInput();
  }

  Json::Value body(Json::objectValue);
  body["username"] = credentials.username;
  body["password"] = credentials.password;
  body["deviceId"] = deviceID_;
  // The explicit Int64 keeps the whole 64-bit registration id in the JSON value.
  body["registrationId"] = Json::Value(static_cast<Json::Int64>(registrationID));
  body["requestId"] = std::string(requestID);
  Json::Value list(Json::arrayValue);
  for (const std::string& id : attempted) list.append(id);  // a std::set iterates in order
  body["attempted"] = list;
  std::string encoded = JsonWriter::write(body);
  // The limit applies to the encoded bytes, because escaping and multi-byte characters change the
  // length; 128 three-byte password characters alone take 384 bytes.
  if (encoded.size() > maximumBodyBytes) invalidInput();
  return encoded;
}

double OVCentralAllocationAPI::selectTimeout(std::optional<double> roundDeadline, double now) {
  // Without a deadline the time-out is 2 s. A deadline of now+0.5 gives 0.5, now+10 gives 2, and a
  // passed deadline gives a value not above 0.
  const double deadline = roundDeadline.value_or(now + maximumTimeoutSeconds);
  const double timeout = std::min(deadline - now, maximumTimeoutSeconds);
  // The negated test also refuses NaN, which a plain `timeout <= 0` would let through.
  if (!(timeout > 0)) throw OVFailure(OVFailure::Kind::connectionAttemptTimedOut);
  return timeout;
}

void OVCentralAllocationAPI::rethrowTransportFailure(std::exception_ptr failure,
                                                     bool preserveTransportFailure) {
  // A null failure pointer is reported as an unavailable allocation.
  if (!failure) throw OVAllocationFailure(OVAllocationFailure::Kind::unavailable);
  // Cancellation is tested before the transient test, so a cancelled post is never reported as
  // unavailable.
  if (isCancellation(failure)) rethrowNormalized(failure);
  // With preserve set, even a transient error keeps its own type; without it, only transient
  // errors are folded into unavailable.
  if (preserveTransportFailure || !OVCapacityAttemptPolicy::isTransient(failure)) {
    std::rethrow_exception(failure);
  }
  throw OVAllocationFailure(OVAllocationFailure::Kind::unavailable);
}

OVAllocationSelection OVCentralAllocationAPI::readReply(
    std::int64_t status, std::string_view body, std::optional<std::int64_t> retryAfterSeconds,
    std::string_view requestID, const std::set<std::string>& eligible,
    const std::set<std::string>& attempted) {
  // checkHTTP runs first, so a refusal status is reported by it before the body is read as a
  // selection.
  OVAllocationParser::checkHTTP(status, body, retryAfterSeconds);
  return OVAllocationParser::parse(body, requestID, eligible, attempted);
}

OVAllocationSelection OVCentralAllocationAPI::readReply(const MemberHTTPReply& reply,
                                                        std::string_view requestID,
                                                        const std::set<std::string>& eligible,
                                                        const std::set<std::string>& attempted) {
  return readReply(reply.status, reply.data, reply.retryAfterSeconds, requestID, eligible,
                   attempted);
}

}  // namespace tesk
