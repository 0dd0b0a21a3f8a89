// The failures of central allocation, each with its Korean message.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "TeskSupport/UserFacingFailure.hpp"

namespace tesk {

enum class OVAllocationFailureKind {
  throttled,  // with the seconds to wait
  unavailable,
  rejected,
  waiting,  // raised by the application model, not by the allocation request
  previousPending,
};

// Equal when the kinds are equal and, for throttled, the seconds are equal.
class OVAllocationFailure
    : public UserFacingFailure<OVAllocationFailure, OVAllocationFailureKind, std::int64_t> {
 public:
  static constexpr const char* typeName = "OVAllocationFailure";

  // For the four kinds without seconds.
  explicit OVAllocationFailure(Kind kind);
  static OVAllocationFailure throttled(std::int64_t seconds) { return {Kind::throttled, seconds}; }

  // The seconds of throttled; 0 for the other kinds.
  std::int64_t seconds() const noexcept { return payload(); }

  static const char* name(Kind kind) noexcept;
  // "(seconds)" after throttled.
  static void printPayload(std::ostream& os, Kind kind, std::int64_t seconds);

 private:
  OVAllocationFailure(Kind kind, std::int64_t seconds);
  static std::string messageFor(Kind kind, std::int64_t seconds);
};

}  // namespace tesk
