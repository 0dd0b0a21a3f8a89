/*
 * Turns an optional profile into a status, a day count and an expiry date text, then formats these
 * as display labels. make() falls back to needsReview whenever a field is missing, the device
 * limit is below 1, or the expiry text fails to parse.
 */
#include "TeskCore/membership/MembershipPresentation.hpp"

#include <ostream>

namespace tesk {

MembershipPresentation MembershipPresentation::make(const std::optional<MemberProfile>& profile,
                                                    WallTime now) {
  const MembershipPresentation review{Status::needsReview, std::nullopt, std::nullopt};
  if (!profile || profile->deviceLimit < 1) return review;
  if (!profile->expiresAt || !profile->remainingDays) return review;
  const std::optional<WallTime> expiresAt = MemberExpiry::parse(*profile->expiresAt);
  if (!expiresAt) return review;

  // A past expiry forces 0 days even with remainingDays 5, giving expired; a future expiry with -2
  // is clamped to 0, also expired; with 7 the result is active, 7 days.
  const std::int64_t days =
      *expiresAt <= now ? 0 : std::max<std::int64_t>(*profile->remainingDays, 0);
  // Both date readers start with "yyyy-MM-dd" in ASCII, so 10 bytes are 10 characters.
  return MembershipPresentation{days == 0 ? Status::expired : Status::active, days,
                                profile->expiresAt->substr(0, 10)};
}

std::string MembershipPresentation::expiryText() const {
  // A review result has no expiry, so it gets the fixed fallback text.
  return expiry ? "만료일 " + *expiry : std::string("만료일 · 관리자 확인 필요");
}

std::string MembershipPresentation::daysText() const {
  return days ? "사용 가능일 " + std::to_string(*days) + "일" : std::string("관리자 확인 필요");
}

std::optional<std::string> MembershipPresentation::reminder() const {
  // Only active results with 1 to 3 days remind: 3 days gives a reminder, 4 gives none.
  if (status != Status::active || !days || *days < 1 || *days > 3) return std::nullopt;
  return "이용 가능일 " + std::to_string(*days) + "일 남음";
}

std::ostream& operator<<(std::ostream& os, const MembershipPresentation& p) {
  static const char* const names[] = {"active", "expired", "needsReview"};
  os << "MembershipPresentation(" << names[static_cast<int>(p.status)];
  if (p.days) os << ", " << *p.days << " days";
  if (p.expiry) os << ", " << *p.expiry;
  return os << ")";
}

}  // namespace tesk
