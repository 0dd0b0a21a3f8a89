// One registered device of the member, as listed by a device-limit reply.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "TeskSupport/Json.hpp"

namespace tesk {

struct RegisteredDevice {
  std::int64_t registrationId = 0;
  std::string platform;                 // free text as the device registered
  std::optional<std::string> lastSeen;  // displayed unchanged
  std::optional<bool> current;          // true for the device that made the request

  // Keys "registrationId", "platform" required; "lastSeen", "current" optional; others ignored.
  // Throws JsonError.
  static RegisteredDevice fromJson(const JsonObject& object);

  // Only a device with registration 1 or more whose `current` is present and false.
  bool canRevoke() const;
  // The Korean label of `platform`, matched without regard to letter case.
  std::string platformLabel() const;

  friend bool operator==(const RegisteredDevice&, const RegisteredDevice&) = default;
  friend std::ostream& operator<<(std::ostream& os, const RegisteredDevice& device);
};

}  // namespace tesk
