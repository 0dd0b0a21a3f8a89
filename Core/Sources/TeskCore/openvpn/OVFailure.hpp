// The OpenVPN path's failures, shared by both executables, each with its Korean message.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "TeskSupport/UserFacingFailure.hpp"

namespace tesk {

// The kind's position is the numeric code the failure carries when handed over as a generic
// error; it never changes.
enum class OVFailureKind : int {
  nativeEngine = 0,        // with code
  tunnelFailure = 1,       // with code
  admissionHTTP = 2,       // with code
  transientTransport = 3,  // with code
  unqualifiedServer = 4,
  invalidMaterial = 5,
  expiredTicket = 6,
  ticketAlreadyUsed = 7,
  unavailable = 8,
  unsupportedEngine = 9,
  cleanupFailed = 10,
  serverCapacityFull = 11,
  connectionAttemptTimedOut = 12,
  connectionAttemptsExhausted = 13,
};

// Equal when the kind is equal and, for the four kinds with a code, the code is equal.
class OVFailure : public UserFacingFailure<OVFailure, OVFailureKind, std::int64_t> {
 public:
  static constexpr const char* typeName = "OVFailure";

  // For the ten kinds without a code.
  explicit OVFailure(Kind kind);

  static OVFailure nativeEngine(std::int64_t code) { return {Kind::nativeEngine, code}; }
  static OVFailure tunnelFailure(std::int64_t code) { return {Kind::tunnelFailure, code}; }
  static OVFailure admissionHTTP(std::int64_t code) { return {Kind::admissionHTTP, code}; }
  static OVFailure transientTransport(std::int64_t code) {
    return {Kind::transientTransport, code};
  }

  // The code of the four coded kinds; 0 for the others.
  std::int64_t code() const noexcept { return payload(); }
  int position() const noexcept { return static_cast<int>(kind()); }
  static bool hasCode(Kind kind) noexcept;

  // The case's name as written in code, e.g. "nativeEngine"; for logs and test output.
  static const char* name(Kind kind) noexcept;
  // "(code)" after the four coded kinds.
  static void printPayload(std::ostream& os, Kind kind, std::int64_t code);

 private:
  OVFailure(Kind kind, std::int64_t code);
  static std::string messageFor(Kind kind, std::int64_t code);
};

}  // namespace tesk
