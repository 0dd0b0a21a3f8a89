#include "TeskCore/membership/RegisteredDevice.hpp"

#include <ostream>

#include "TeskSupport/Utf.hpp"

namespace tesk {

RegisteredDevice RegisteredDevice::fromJson(const JsonObject& object) {
  RegisteredDevice device;
  device.registrationId = object.requireInt64("registrationId");
  device.platform = object.requireString("platform");
  device.lastSeen = object.optionalString("lastSeen");
  device.current = object.optionalBool("current");
  return device;
}

bool RegisteredDevice::canRevoke() const {
  return registrationId >= 1 && current.has_value() && !*current;
}

std::string RegisteredDevice::platformLabel() const {
  // Lowering ASCII letters only gives the same answers as full Unicode lower-casing here:
  // every key is ASCII without "k", and no other letter lowers to an ASCII one but the
  // Kelvin sign (to "k") and U+0130 (to "i" plus a combining dot, which matches no key).
  const std::string lowered = utf::asciiLowercase(platform);
  if (lowered == "ios" || lowered == "iphone") return "아이폰";
  if (lowered == "macos" || lowered == "mac") return "Mac";
  if (lowered == "android") return "안드로이드";
  if (lowered == "windows" || lowered == "pc") return "Windows PC";
  return "등록 기기";
}

std::ostream& operator<<(std::ostream& os, const RegisteredDevice& device) {
  os << "RegisteredDevice(" << device.registrationId << ", " << device.platform;
  if (device.current) os << (*device.current ? ", current" : ", other");
  return os << ")";
}

}  // namespace tesk
