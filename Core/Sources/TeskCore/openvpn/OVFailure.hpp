// The OpenVPN path's failures, shared by both executables, each with its Korean message.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "TeskSupport/UserFacingError.hpp"

namespace tesk {

// Equal when the kind is equal and, for the four kinds with a code, the code is equal.
// The kind's position is the numeric code the failure carries when handed over as a generic
// error; it never changes.
class OVFailure : public UserFacingError {
 public:
  enum class Kind : int {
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

  // For the ten kinds without a code.
  explicit OVFailure(Kind kind);

  static OVFailure nativeEngine(std::int64_t code) { return {Kind::nativeEngine, code}; }
  static OVFailure tunnelFailure(std::int64_t code) { return {Kind::tunnelFailure, code}; }
  static OVFailure admissionHTTP(std::int64_t code) { return {Kind::admissionHTTP, code}; }
  static OVFailure transientTransport(std::int64_t code) {
    return {Kind::transientTransport, code};
  }

  Kind kind() const noexcept { return kind_; }
  // The code of the four coded kinds; 0 for the others.
  std::int64_t code() const noexcept { return code_; }
  int position() const noexcept { return static_cast<int>(kind_); }
  static bool hasCode(Kind kind) noexcept;

  // The case's name as written in code, e.g. "nativeEngine"; for logs and test output.
  static const char* name(Kind kind) noexcept;

  friend bool operator==(const OVFailure& a, const OVFailure& b) noexcept {
    return a.kind_ == b.kind_ && a.code_ == b.code_;
  }
  friend std::ostream& operator<<(std::ostream& os, const OVFailure& failure);
  friend void PrintTo(const OVFailure& failure, std::ostream* os) { *os << failure; }

 private:
  OVFailure(Kind kind, std::int64_t code);
  static std::string messageFor(Kind kind, std::int64_t code);

  Kind kind_;
  std::int64_t code_ = 0;
};

}  // namespace tesk
