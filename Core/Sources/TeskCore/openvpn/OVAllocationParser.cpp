/*
 * Interprets the central allocation service's replies. checkHTTP maps a non-200 status and body to
 * an OVAllocationFailure before any reading of a 200 reply. parse then checks a 200 body against
 * the request id and the caller's eligible and attempted server sets, and yields a selection or a
 * wait. Both share one reader capped at maximumReplyBytes.
 */
#include "TeskCore/openvpn/OVAllocationParser.hpp"

#include <algorithm>
#include <vector>

#include "TeskCore/membership/MemberHTTPReply.hpp"
#include "TeskCore/openvpn/OVAllocationFailure.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {

namespace {

[[noreturn]] void unavailable() {
  throw OVAllocationFailure(OVAllocationFailure::Kind::unavailable);
}

// One reader built on first use and shared by every parse here, all with the same byte cap.
const JsonReader& reader() {
  static const JsonReader instance(JsonLimits{.maxBytes = OVAllocationParser::maximumReplyBytes});
  return instance;
}

// The refusal body's "code" when it is an object with a string "code"; anything else has none.
std::optional<std::string> refusalCode(std::string_view body) {
  // Any parse error or non-object body counts as no code, so the caller falls back to rejected
  // instead of failing on the body.
  try {
    const JsonValue root = reader().parse(body);
    if (!root.isObject()) return std::nullopt;
    return root.asObject().optionalString("code");
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// The body's "retryAfterSeconds" when the body is an object holding it as an integer, else 0.
std::int64_t bodyRetryAfter(std::string_view body) {
  try {
    return reader().parseObject(body).requireInt64("retryAfterSeconds");
  } catch (const JsonError&) {
    return 0;
  }
}

}  // namespace

void OVAllocationParser::checkHTTP(std::int64_t status, std::string_view body,
                                   std::optional<std::int64_t> retryAfterSeconds) {
  if (status == 200) return;
  // An oversized body is rejected before any parsing, even for 503 or 429, so neither the code nor
  // the retry hint is read from it.
  if (body.size() > maximumReplyBytes) {
    throw OVAllocationFailure(OVAllocationFailure::Kind::rejected);
  }
  if (status == 503) {
    // An absent code compares unequal, so a 503 without a readable body is rejected, not
    // unavailable.
    if (refusalCode(body) == "ALLOCATION_UNAVAILABLE") unavailable();
    throw OVAllocationFailure(OVAllocationFailure::Kind::rejected);
  }
  if (status == 429) {
    // Example: header 10 and body 120 give 120 seconds. With no hint at all the value is 0, which
    // falls outside 1 to 3600 and becomes 3600. A hint of 5000 also becomes 3600.
    const std::int64_t seconds = std::max(retryAfterSeconds.value_or(0), bodyRetryAfter(body));
    const bool hinted = seconds >= 1 && seconds <= maximumThrottleSeconds;
    throw OVAllocationFailure::throttled(hinted ? seconds : maximumThrottleSeconds);
  }
  throw OVAllocationFailure(OVAllocationFailure::Kind::rejected);
}

void OVAllocationParser::checkHTTP(const MemberHTTPReply& reply) {
  checkHTTP(reply.status, reply.data, reply.retryAfterSeconds);
}

OVAllocationSelection OVAllocationParser::parse(std::string_view text, std::string_view requestID,
                                                const std::set<std::string>& eligible,
                                                const std::set<std::string>& attempted) {
  // Too many attempted ids is treated as a bad reply too; it also keeps the subtraction below from
  // wrapping.
  if (text.size() > maximumReplyBytes || attempted.size() > maximumServers) unavailable();

  std::string replyRequestID;
  std::vector<std::string> candidates;
  bool wait = false;
  std::optional<std::string> reason;
  try {
    const JsonObject root = reader().parseObject(text);
    replyRequestID = root.requireString("requestId");
    candidates = root.requireStrings("candidates");
    wait = root.requireBool("wait");
    reason = root.optionalString("reason");
  } catch (const JsonError&) {
    unavailable();
  }

  if (replyRequestID != requestID) unavailable();
  // wait true with candidates, or false with none, is incoherent and refused.
  if (wait != candidates.empty()) unavailable();
  // Example: with 2 ids already attempted, at most 3 candidates are accepted.
  if (candidates.size() > maximumServers - attempted.size()) unavailable();
  std::set<std::string> seen;
  for (const std::string& candidate : candidates) {
    // A duplicate fails on its second occurrence.
    if (!seen.insert(candidate).second) unavailable();
    if (!eligible.contains(candidate) || attempted.contains(candidate)) unavailable();
  }

  // Only the first candidate is used, though every candidate was validated above.
  if (!wait) return OVAllocationSelection::selected(candidates.front());
  // An absent reason or any other string means a plain wait.
  if (reason == previousConnectionPending) return OVAllocationSelection::previousPending();
  return OVAllocationSelection::wait();
}

}  // namespace tesk
