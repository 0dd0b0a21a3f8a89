// The membership's state for display: active, expired or needing review, days and expiry.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "TeskCore/membership/MemberExpiry.hpp"
#include "TeskCore/membership/MemberProfile.hpp"

namespace tesk {

struct MembershipPresentation {
  enum class Status { active, expired, needsReview };

  Status status = Status::needsReview;
  std::optional<std::int64_t> days;   // 0 or more; none when the state needs review
  std::optional<std::string> expiry;  // "yyyy-MM-dd"; none when the state needs review

  // needsReview without a profile, with a device limit below 1, without expiry or day count, or
  // with an expiry date that does not read. Otherwise days = the service's count (0 when the
  // expiry is at or before `now`, never negative) and expired exactly when days is 0.
  // `now` is a parameter so callers and tests decide the clock.
  static MembershipPresentation make(const std::optional<MemberProfile>& profile, WallTime now);

  // "만료일 " + expiry, or "만료일 · 관리자 확인 필요".
  std::string expiryText() const;
  // "사용 가능일 " + days + "일", or "관리자 확인 필요".
  std::string daysText() const;
  // "이용 가능일 " + days + "일 남음" while active with 1 to 3 days left; none otherwise.
  std::optional<std::string> reminder() const;

  friend bool operator==(const MembershipPresentation&, const MembershipPresentation&) = default;
  friend std::ostream& operator<<(std::ostream& os, const MembershipPresentation& presentation);
};

}  // namespace tesk
