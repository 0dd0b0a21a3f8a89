/*
 * Converts credentials to and from the saved-login JSON object, requiring both string keys when
 * reading.
 */
#include "TeskCore/membership/MemberCredentials.hpp"

namespace tesk {

MemberCredentials MemberCredentials::fromJson(const JsonObject& object) {
  return MemberCredentials{object.requireString("username"), object.requireString("password")};
}

Json::Value MemberCredentials::toJson() const {
  Json::Value v(Json::objectValue);
  v["username"] = username;
  v["password"] = password;
  return v;
}

}  // namespace tesk
