// The membership side's failures, each with its fixed Korean message.
#pragma once

#include <iosfwd>
#include <string_view>
#include <vector>

#include "TeskCore/membership/RegisteredDevice.hpp"
#include "TeskSupport/UserFacingFailure.hpp"

namespace tesk {

enum class MemberFailureKind {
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

// Told apart by kind only; no numeric code is stored, sent or shown. The message never varies
// with the situation. Equal when the kinds are equal and, for deviceLimit, the device lists are
// equal element by element (order significant).
class MemberFailure
    : public UserFacingFailure<MemberFailure, MemberFailureKind, std::vector<RegisteredDevice>> {
 public:
  static constexpr const char* typeName = "MemberFailure";

  explicit MemberFailure(Kind kind);
  static MemberFailure deviceLimit(std::vector<RegisteredDevice> devices);

  // The listed devices of deviceLimit; empty for every other kind.
  const std::vector<RegisteredDevice>& devices() const noexcept { return payload(); }

  static std::string_view messageFor(Kind kind) noexcept;
  static const char* name(Kind kind) noexcept;
  // "(N devices)" after deviceLimit.
  static void printPayload(std::ostream& os, Kind kind,
                           const std::vector<RegisteredDevice>& devices);

 private:
  MemberFailure(Kind kind, std::vector<RegisteredDevice> devices);
};

}  // namespace tesk
