/*
 * Reads the account profile from JSON and checks only its two required fields; the optional expiry
 * fields pass unchecked and are printed only when present.
 */
#include "TeskCore/membership/MemberProfile.hpp"

#include <ostream>

#include "TeskCore/membership/MemberFailure.hpp"

namespace tesk {

MemberProfile MemberProfile::fromJson(const JsonObject& object) {
  MemberProfile profile;
  profile.username = object.requireString("username");
  profile.deviceLimit = object.requireInt64("deviceLimit");
  profile.expiresAt = object.optionalString("expiresAt");
  profile.remainingDays = object.optionalInt64("remainingDays");
  return profile;
}

MemberProfile MemberProfile::validated() const {
  // A limit of 0 passes here, although MembershipPresentation::make() treats a limit below 1 as
  // needing review.
  if (username.empty() || deviceLimit < 0) {
    throw MemberFailure(MemberFailure::Kind::invalidResponse);
  }
  return *this;
}

std::ostream& operator<<(std::ostream& os, const MemberProfile& profile) {
  os << "MemberProfile(" << profile.username << ", limit " << profile.deviceLimit;
  if (profile.expiresAt) os << ", expires " << *profile.expiresAt;
  if (profile.remainingDays) os << ", " << *profile.remainingDays << " days";
  return os << ")";
}

}  // namespace tesk
