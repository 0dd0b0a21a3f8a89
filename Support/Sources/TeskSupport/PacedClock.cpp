/*
 * Speeds the system clock by the rate: readings scale and sleeps shrink.
 */
#include "TeskSupport/PacedClock.hpp"

namespace tesk {

PacedClock::PacedClock(double rate)
    : rate_(rate >= 1 ? rate : 1), origin_(SystemClock::shared().now()) {}

double PacedClock::now() const {
  // With rate 4, ten real seconds after construction read as origin plus 40.
  return origin_ + (SystemClock::shared().now() - origin_) * rate_;
}

Async<void> PacedClock::sleep(double seconds) {
  co_await SystemClock::shared().sleep(seconds / rate_);
}

}  // namespace tesk
