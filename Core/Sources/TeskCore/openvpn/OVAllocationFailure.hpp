// The failures of central allocation, each with its Korean message.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "TeskSupport/UserFacingError.hpp"

namespace tesk {

// Equal when the kinds are equal and, for throttled, the seconds are equal.
class OVAllocationFailure : public UserFacingError {
 public:
  enum class Kind {
    throttled,  // with the seconds to wait
    unavailable,
    rejected,
    waiting,  // raised by the application model, not by the allocation request
    previousPending,
  };

  // For the four kinds without seconds.
  explicit OVAllocationFailure(Kind kind);
  static OVAllocationFailure throttled(std::int64_t seconds) { return {Kind::throttled, seconds}; }

  Kind kind() const noexcept { return kind_; }
  // The seconds of throttled; 0 for the other kinds.
  std::int64_t seconds() const noexcept { return seconds_; }

  static const char* name(Kind kind) noexcept;

  friend bool operator==(const OVAllocationFailure& a, const OVAllocationFailure& b) noexcept {
    return a.kind_ == b.kind_ && a.seconds_ == b.seconds_;
  }
  friend std::ostream& operator<<(std::ostream& os, const OVAllocationFailure& failure);
  friend void PrintTo(const OVAllocationFailure& failure, std::ostream* os) { *os << failure; }

 private:
  OVAllocationFailure(Kind kind, std::int64_t seconds);
  static std::string messageFor(Kind kind, std::int64_t seconds);

  Kind kind_;
  std::int64_t seconds_ = 0;
};

}  // namespace tesk
