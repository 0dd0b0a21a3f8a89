// What a membership API request got back: status, body and the server's retry delay.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace tesk {

struct MemberHTTPReply {
  std::int64_t status = 0;
  std::string data;  // the body as received; empty for a reply that ended at its head
  // "Retry-After" read as a decimal integer; none when absent, not an integer, or for a reply
  // that ended at its head.
  std::optional<std::int64_t> retryAfterSeconds;

  friend bool operator==(const MemberHTTPReply&, const MemberHTTPReply&) = default;
  // Shows the status, the body's size and the retry delay, never the body.
  friend std::ostream& operator<<(std::ostream& os, const MemberHTTPReply& reply);
};

}  // namespace tesk
