// The DNS health checks of a connected tunnel.

#include <gtest/gtest.h>

#include <memory>

#include "PacketTunnelProviderFixture.hpp"
#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "Testing/AsyncTesting.hpp"

namespace tesk::testing {
namespace {

TEST_F(PacketTunnelProviderTest, DNSHealthStopsOnTheThirdFailedCheckWithTheRightCode) {
  struct Case {
    const char* name;
    bool pathChangeAfterConnecting;
    std::int64_t code;
    // Probes made by each 15 s pass: none before 20 s after connecting (or after the path
    // changed, which restarts the count), then two UDP probes per check, and UDP and TCP for
    // the third check in a row.
    std::vector<std::size_t> probes;
  };
  const Case cases[] = {{"stable path", false, 4001, {0, 2, 4, 8}},
                        {"path changed", true, 3001, {0, 0, 2, 4, 8}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = std::make_unique<VirtualClock>(OVMonotonicClock::now());
    host_->cancels.clear();
    host_->reasserting.clear();
    probes_.clear();
    outcome_ = OVDNSOutcome::noResponse;
    auto p = provider();
    ASSERT_FALSE(start(p));
    runUntil([&] { return clock_->pendingSleeps() > 0; });
    if (c.pathChangeAfterConnecting) {
      paths_.report(
          testing::FakePathMonitor::satisfied({InterfaceKind::wiredEthernet, InterfaceKind::wifi}));
      testing::drain(io_);
    }
    for (std::size_t pass = 0; pass < c.probes.size(); ++pass) {
      clock_->advance(15);
      const bool last = pass + 1 == c.probes.size();
      runUntil(
          [&] { return probes_.size() == c.probes[pass] && (last || clock_->pendingSleeps() > 0); },
          2s);
      EXPECT_EQ(probes_.size(), c.probes[pass]) << "pass " << pass;
      // The check's last steps are handlers already posted: they run before the next advance, so
      // that advance finds the health loop asleep again and is not spent on a loop still busy.
      testing::drain(io_);
    }
    ASSERT_TRUE(runUntil([&] { return !host_->cancels.empty(); }));
    EXPECT_EQ(host_->cancels.front(), PlatformError("TeskVPN.OVProvider", c.code, attempt));
    EXPECT_EQ(probes_.front(), "teskvpn0 10.8.0.1 udp");
    EXPECT_EQ(probes_.back(), "teskvpn0 10.8.0.2 tcp");
    EXPECT_EQ(host_->reasserting.back(), true);
    testing::runAsync(io_, p->stopTunnel(TunnelStopReason::providerFailed));
    EXPECT_FALSE(p->holdsRuntime());
  }
}

TEST_F(PacketTunnelProviderTest, HealthyChecksKeepTheTunnelAndAStopEndsTheLoop) {
  clock_ = std::make_unique<VirtualClock>(OVMonotonicClock::now());
  auto p = provider();
  ASSERT_FALSE(start(p));
  runUntil([&] { return clock_->pendingSleeps() > 0; });
  for (int pass = 0; pass < 6; ++pass) {
    clock_->advance(15);
    runUntil([&] { return clock_->pendingSleeps() > 0; }, 1s);
  }
  // One UDP probe of the first resolver per due check (30, 45, 60, 75, 90 s).
  EXPECT_EQ(probes_.size(), 5u);
  EXPECT_TRUE(host_->cancels.empty());
  testing::runAsync(io_, p->stopTunnel(TunnelStopReason::userInitiated));
  runUntil([&] { return clock_->pendingSleeps() == 0; }, 1s);
  clock_->advance(60);
  testing::drain(io_);
  EXPECT_EQ(probes_.size(), 5u);
  EXPECT_TRUE(host_->cancels.empty());
}

}  // namespace
}  // namespace tesk::testing
