// The membership side's failures, each with its fixed Korean message.
#pragma once

#include <iosfwd>
#include <string_view>
#include <vector>

#include "TeskCore/membership/RegisteredDevice.hpp"
#include "TeskSupport/UserFacingError.hpp"

namespace tesk {

// Told apart by kind only; no numeric code is stored, sent or shown. The message never varies
// with the situation. Equal when the kinds are equal and, for deviceLimit, the device lists are
// equal element by element (order significant).
class MemberFailure : public UserFacingError {
 public:
  enum class Kind {
    deviceLimit,  // carries the device list
    usernameFormatting,
    invalidInput,
    invalidResponse,
    invalidCredentials,
    accessDenied,
    rateLimited,
    serviceUnavailable,
    deviceListChanged,
    deviceRevoked,
    confirmationRequired,
    currentDevice,
    transportNotVerified,
    directoryUnavailable,
    noAvailableServers,
  };

  explicit MemberFailure(Kind kind);
  static MemberFailure deviceLimit(std::vector<RegisteredDevice> devices);

  Kind kind() const noexcept { return kind_; }
  // The listed devices of deviceLimit; empty for every other kind.
  const std::vector<RegisteredDevice>& devices() const noexcept { return devices_; }

  static std::string_view messageFor(Kind kind) noexcept;
  static const char* name(Kind kind) noexcept;

  friend bool operator==(const MemberFailure& a, const MemberFailure& b) {
    return a.kind_ == b.kind_ && a.devices_ == b.devices_;
  }
  friend std::ostream& operator<<(std::ostream& os, const MemberFailure& failure);
  friend void PrintTo(const MemberFailure& failure, std::ostream* os) { *os << failure; }

 private:
  MemberFailure(Kind kind, std::vector<RegisteredDevice> devices);

  Kind kind_;
  std::vector<RegisteredDevice> devices_;
};

}  // namespace tesk
