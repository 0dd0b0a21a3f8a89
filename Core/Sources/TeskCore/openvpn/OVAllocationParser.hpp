// Strict reading of the "server-allocate" reply and of its refusals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "TeskCore/openvpn/OVAllocationSelection.hpp"

namespace tesk {

struct MemberHTTPReply;

// Pure functions of the reply's status, bytes and "Retry-After" value.
struct OVAllocationParser {
  static constexpr std::size_t maximumReplyBytes = 16384;
  static constexpr std::size_t maximumServers = 5;
  static constexpr std::int64_t maximumThrottleSeconds = 3600;
  static constexpr std::string_view previousConnectionPending = "PREVIOUS_CONNECTION_PENDING";

  // Returns for status 200; otherwise throws an OVAllocationFailure: a body over 16384 bytes is
  // rejected; 503 with the code "ALLOCATION_UNAVAILABLE" is unavailable, any other 503 rejected;
  // 429 is throttled for the larger of `retryAfterSeconds` and the body's integer
  // "retryAfterSeconds" (each 0 when absent) when that lies in 1...3600, else for 3600 s;
  // every other status is rejected.
  static void checkHTTP(std::int64_t status, std::string_view body,
                        std::optional<std::int64_t> retryAfterSeconds);
  static void checkHTTP(const MemberHTTPReply& reply);

  // Reads a status-200 reply to the request `requestID`. Every broken rule throws
  // OVAllocationFailure(unavailable): at most 16384 bytes and 5 attempted ids; the keys
  // "requestId" (equal to `requestID`), "candidates" (strings) and "wait" (Boolean) present,
  // "reason" a string when present; "wait" true exactly when there are no candidates; at most
  // 5 - |attempted| candidates, none twice, each eligible and not attempted. "wait" false selects
  // the first candidate; "wait" true is previousPending for the reason
  // "PREVIOUS_CONNECTION_PENDING", otherwise wait.
  static OVAllocationSelection parse(std::string_view reply, std::string_view requestID,
                                     const std::set<std::string>& eligible,
                                     const std::set<std::string>& attempted);
};

}  // namespace tesk
