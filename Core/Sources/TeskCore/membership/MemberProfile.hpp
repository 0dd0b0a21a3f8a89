// The account profile: user name, device limit, expiry and remaining days.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "TeskSupport/Json.hpp"

namespace tesk {

// Read from JSON only. Equality over all four fields.
struct MemberProfile {
  std::string username;
  std::int64_t deviceLimit = 0;
  std::optional<std::string> expiresAt;       // a date text, judged only for display
  std::optional<std::int64_t> remainingDays;  // as the service counts them

  // Keys "username", "deviceLimit" required; "expiresAt", "remainingDays" optional; other keys
  // ignored. Throws JsonError.
  static MemberProfile fromJson(const JsonObject& object);

  // Returns the profile unchanged when `username` is not empty and `deviceLimit` is 0 or more,
  // else throws MemberFailure(invalidResponse).
  MemberProfile validated() const;

  friend bool operator==(const MemberProfile&, const MemberProfile&) = default;
  friend std::ostream& operator<<(std::ostream& os, const MemberProfile& profile);
};

}  // namespace tesk
