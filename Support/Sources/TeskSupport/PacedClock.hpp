#pragma once
// A clock that runs a fixed number of times as fast as the system's: for test runs of timers
// that would otherwise wait out minutes.

#include "TeskSupport/Clock.hpp"

namespace tesk {

// Reads the system clock's seconds since its creation times `rate`, from the system clock's
// reading at that moment; a sleep of `seconds` takes seconds / rate of real time. So every
// deadline taken and checked on this clock keeps its proportion to the others. A reading is not
// comparable with another clock's: only deadlines that stay with this clock's users may use it.
class PacedClock final : public Clock {
 public:
  // `rate` at least 1 (a smaller or NaN rate counts as 1).
  explicit PacedClock(double rate);
  double now() const override;
  Async<void> sleep(double seconds) override;

 private:
  double rate_;
  double origin_;
};

}  // namespace tesk
