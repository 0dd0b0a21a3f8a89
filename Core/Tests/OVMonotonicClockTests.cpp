/*
 * Checks that the monotonic clock never steps backwards and keeps pace with the system clock.
 */
#include "TeskCore/openvpn/OVMonotonicClock.hpp"

#include <gtest/gtest.h>

#include "TeskSupport/Clock.hpp"

namespace tesk {
namespace {

TEST(Clock, MonotonicReadingsNeverDecreaseAndMatchTheSystemClock) {
  double previous = OVMonotonicClock::now();
  for (int i = 0; i < 1000; ++i) {
    double next = OVMonotonicClock::now();
    ASSERT_GE(next, previous);
    previous = next;
  }
  // Both clocks read on the same scale, so their readings agree to within half a second.
  EXPECT_NEAR(SystemClock::shared().now(), OVMonotonicClock::now(), 0.5);
  EXPECT_GT(previous, 0);
}

}  // namespace
}  // namespace tesk
