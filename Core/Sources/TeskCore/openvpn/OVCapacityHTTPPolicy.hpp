// The reading of the service's capacity refusals: a full server, and whether a refusal may be
// retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tesk {

// Pure functions of an HTTP status and the refusal body. The body's "code" member counts only
// when the body is at most 4096 bytes of valid UTF-8 holding a JSON object whose "code" is a
// string; any other body has no code. Never fails.
struct OVCapacityHTTPPolicy {
  static constexpr std::size_t maximumBodyBytes = 4096;

  // True exactly for status 409 with the code "SERVER_CAPACITY_FULL".
  static bool isFull(std::int64_t status, std::string_view body);

  // False for a body over 4096 bytes. 503: true unless the code is "ACTION_GUARD_UNAVAILABLE",
  // "AUTH_BUSY" or "CAPACITY_STATE_UNAVAILABLE" (no code is retryable). 409: true unless the code
  // is "SERVER_CAPACITY_FULL". Every other status: false.
  static bool isRetryableHTTP(std::int64_t status, std::string_view body);
};

}  // namespace tesk
