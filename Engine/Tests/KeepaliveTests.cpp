#include "ovpn/Keepalive.hpp"

#include <gtest/gtest.h>

namespace ovpn {
namespace {

using namespace std::chrono_literals;
using Due = Keepalive::Due;

TEST(Keepalive, SaysWhatIsDueOnAVirtualClock) {
  const TimePoint t0 = TimePoint{} + 1h;
  struct Case {
    const char* name;
    Keepalive::Periods periods;
    Duration sentAgo, receivedAgo, trafficAgo;  // before `now`
    Due due;
  };
  const Duration now = 100s;  // the check runs at t0 + 100 s
  for (const auto& c : std::vector<Case>{
           {"all fresh", {10, 60, 300}, 1s, 1s, 1s, Due::Nothing},
           {"ping after sending nothing for its period", {10, 60, 0}, 10s, 1s, 1s, Due::Ping},
           {"receiving does not stand in for sending", {10, 60, 0}, 11s, 0s, 0s, Due::Ping},
           {"server gone at ping-restart", {10, 60, 0}, 1s, 60s, 1s, Due::ServerGone},
           {"server gone comes before a due ping", {10, 60, 0}, 30s, 61s, 1s, Due::ServerGone},
           {"inactive comes first of all", {10, 60, 30}, 30s, 61s, 30s, Due::Inactive},
           {"pings keep no tunnel traffic alive", {10, 60, 30}, 0s, 0s, 31s, Due::Inactive},
           {"zero periods check nothing", {0, 0, 0}, 99s, 99s, 99s, Due::Nothing},
       }) {
    Keepalive k(c.periods, t0);
    k.sent(t0 + now - c.sentAgo);
    k.received(t0 + now - c.receivedAgo);
    k.traffic(t0 + now - c.trafficAgo);
    EXPECT_EQ(k.check(t0 + now), c.due) << c.name;
    // The loop sleeps until nextCheck(): nothing may fall due before it, and something must at
    // it, or a ping or the end of a silent session would come late.
    const auto next = k.nextCheck();
    if (c.periods.ping == 0 && c.periods.pingRestart == 0 && c.periods.inactive == 0) {
      EXPECT_FALSE(next) << c.name;
      continue;
    }
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(k.check(*next - 1ns), Due::Nothing) << c.name;
    EXPECT_NE(k.check(*next), Due::Nothing) << c.name;
  }
}

TEST(Keepalive, CountsFromConnectedUntilSomethingHappens) {
  const TimePoint t0 = TimePoint{} + 1h;
  Keepalive k({10, 60, 0}, t0);
  EXPECT_EQ(k.check(t0 + 9s), Due::Nothing);
  EXPECT_EQ(k.check(t0 + 10s), Due::Ping);
  k.sent(t0 + 10s);
  EXPECT_EQ(k.check(t0 + 19s), Due::Nothing);
  EXPECT_EQ(k.check(t0 + 60s), Due::ServerGone);
  k.received(t0 + 59s);
  EXPECT_EQ(k.check(t0 + 60s), Due::Ping);
  EXPECT_EQ(k.nextCheck(), t0 + 20s);  // the ping sent at 10 s is the next thing due
}

}  // namespace
}  // namespace ovpn
