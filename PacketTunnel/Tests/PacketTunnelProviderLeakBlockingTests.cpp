// The leak-blocking table of a connected tunnel: put back when another program removes it, the
// tunnel ended when it cannot be.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "PacketTunnelProviderFixture.hpp"
#include "Testing/AsyncTesting.hpp"

namespace tesk::testing {
namespace {

using platform::TunnelNetworkError;
using platform::TunnelNetworkStep;

std::size_t reinstalls(const std::vector<std::string>& calls) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "reinstall"));
}

TEST_F(PacketTunnelProviderTest, ARemovedTableIsPutBackWhileConnectedAndWatchedNoLonger) {
  auto p = provider();
  ASSERT_FALSE(start(p));
  // Watched once connected, and looked at once then: a removal before the watch began counts.
  EXPECT_EQ(filterWatch_.starts(), 1);
  EXPECT_EQ(reinstalls(network_.fake.calls()), 1u);
  for (int removal = 1; removal <= 3; ++removal) {
    network_.fake.takeLeakBlocking();
    ASSERT_TRUE(filterWatch_.report());
    testing::drain(io_);
    EXPECT_EQ(reinstalls(network_.fake.calls()), 1u + removal);
  }
  EXPECT_TRUE(host_->cancels.empty());
  EXPECT_TRUE(network_.appliedSettings());

  testing::runAsync(io_, p->stopTunnel(TunnelStopReason::userInitiated));
  EXPECT_FALSE(filterWatch_.watching());
  EXPECT_FALSE(filterWatch_.report());
  EXPECT_FALSE(network_.appliedSettings());
  EXPECT_TRUE(host_->cancels.empty());
}

TEST_F(PacketTunnelProviderTest, ATableThatCannotBeKeptEndsTheTunnelWithItsCode) {
  struct Case {
    const char* name;
    enum { reinstallFails, watchBreaks, watchCannotStart } how;
    int error;
    std::int64_t code;
  };
  const Case cases[] = {
      // Another program's table of our name took the place of ours.
      {"foreign table", Case::reinstallFails, EPERM, 5102},
      {"helper failed", Case::reinstallFails, ETIMEDOUT, 5008},
      {"watch broke", Case::watchBreaks, EIO, 5008},
      // Privilege is the likely cause here, and no other program's table: not 5102.
      {"watch refused", Case::watchCannotStart, EPERM, 5008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->cancels.clear();
    host_->reasserting.clear();
    auto p = provider();
    if (c.how == Case::watchCannotStart) filterWatch_.failNextStart(c.error);
    ASSERT_FALSE(start(p));
    if (c.how == Case::reinstallFails) {
      network_.fake.failNextReinstall(TunnelNetworkError(TunnelNetworkStep::packetFilter, c.error));
      network_.fake.takeLeakBlocking();
      ASSERT_TRUE(filterWatch_.report());
    } else if (c.how == Case::watchBreaks) {
      ASSERT_TRUE(filterWatch_.report(c.error));
    }
    ASSERT_TRUE(runUntil([&] { return !host_->cancels.empty(); }));
    ASSERT_TRUE(host_->cancels.front());
    const PlatformError& error = *host_->cancels.front();
    EXPECT_EQ(error.domain(), "TeskVPN.OVProvider");
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.attemptID(), attempt);
    ASSERT_TRUE(error.underlying());
    EXPECT_EQ(*error.underlying(), TunnelNetworkError(TunnelNetworkStep::packetFilter, c.error));
    EXPECT_EQ(host_->reasserting.back(), true);
    EXPECT_FALSE(filterWatch_.watching());
    testing::runAsync(io_, p->stopTunnel(TunnelStopReason::providerFailed));
    EXPECT_FALSE(p->holdsRuntime());
    EXPECT_FALSE(network_.appliedSettings());
    EXPECT_EQ(host_->cancels.size(), 1u);
  }
}

}  // namespace
}  // namespace tesk::testing
