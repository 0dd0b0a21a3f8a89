/*
 * Maps the platform tag to and from its raw text and checks device ids against "<raw>:".
 */
#include "TeskCore/membership/AppleClientPlatform.hpp"

#include <ostream>

namespace tesk {

std::optional<AppleClientPlatform> appleClientPlatformFromRawValue(std::string_view raw) {
  if (raw == "ios") return AppleClientPlatform::ios;
  if (raw == "macos") return AppleClientPlatform::macOS;
  return std::nullopt;
}

std::string_view rawValue(AppleClientPlatform platform) {
  // Any value other than ios yields "macos".
  return platform == AppleClientPlatform::ios ? "ios" : "macos";
}

std::string devicePrefix(AppleClientPlatform platform) {
  return std::string(rawValue(platform)) + ":";
}

bool accepts(AppleClientPlatform platform, std::string_view deviceID) {
  const std::string prefix = devicePrefix(platform);
  // Sizes count bytes: "ios:" alone is refused because 4 is not greater than 4, "ios:x" passes,
  // and 129 bytes fail.
  return deviceID.size() > prefix.size() && deviceID.size() <= 128 &&
         deviceID.substr(0, prefix.size()) == prefix;
}

std::ostream& operator<<(std::ostream& os, AppleClientPlatform platform) {
  return os << rawValue(platform);
}

}  // namespace tesk
