#include "ovpn/ReadPacing.hpp"

#include <gtest/gtest.h>

namespace ovpn {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint{} + 1h;

TEST(ReadPacing, ReadsIdleTrafficAtOnceAndPollsABusyStreamOnAGrid) {
  ReadPacing p;
  // A lone packet, and another well after it: read at once, wait for readiness.
  EXPECT_FALSE(p.afterRead(t0, 100, false));
  EXPECT_FALSE(p.afterRead(t0 + 5ms, 100, false));
  // Packets 600 us apart (a moderate stream): still read as they come.
  EXPECT_FALSE(p.afterRead(t0 + 5ms + 600us, 100, false));
  EXPECT_FALSE(p.afterRead(t0 + 5ms + 1200us, 100, false));
  // Data again 100 us later: the stream is busy, the next read waits for the grid.
  auto next = p.afterRead(t0 + 5ms + 1300us, 3000, false);
  ASSERT_TRUE(next);
  EXPECT_GT(*next, t0 + 5ms + 1300us);
  EXPECT_LE(*next - (t0 + 5ms + 1300us), ReadPacing::kPause);
  EXPECT_EQ(next->time_since_epoch() % ReadPacing::kPause, Duration::zero());
  // A full read means more is waiting: read again at once.
  EXPECT_FALSE(p.afterRead(*next, 65536, true));
  // Polls that find nothing keep polling until kBusyGap passed without data.
  const TimePoint last = *next;
  EXPECT_TRUE(p.afterRead(last + 250us, 0, false));
  EXPECT_TRUE(p.afterRead(last + 499us, 0, false));
  EXPECT_FALSE(p.afterRead(last + 500us, 0, false));
  // Back on readiness: the next lone packet is read at once again.
  EXPECT_FALSE(p.afterRead(last + 20ms, 100, false));
}

TEST(ReadPacing, TwoReadersWakeOnTheSameGridPoint) {
  ReadPacing a, b;
  a.afterRead(t0, 1, false);
  b.afterRead(t0, 1, false);
  EXPECT_EQ(a.afterRead(t0 + 30us, 1, false), b.afterRead(t0 + 170us, 1, false));
}

}  // namespace
}  // namespace ovpn
