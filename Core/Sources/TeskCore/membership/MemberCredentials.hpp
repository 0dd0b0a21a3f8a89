// The member's user name and password; the content of the "saved-login" secret item.
#pragma once

#include <string>

#include <json/value.h>

#include "TeskSupport/Json.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk {

// Holds a secret: every printer shows only "MemberCredentials(<redacted>)".
struct MemberCredentials {
  std::string username;  // already through the user-name rule on every login path
  std::string password;  // as typed

  // Both keys required ("username", "password"); other keys ignored. Throws JsonError.
  static MemberCredentials fromJson(const JsonObject& object);
  Json::Value toJson() const;

  friend bool operator==(const MemberCredentials&, const MemberCredentials&) = default;

  TESK_PRINTS_REDACTED(MemberCredentials, "MemberCredentials(<redacted>)")
};

}  // namespace tesk
