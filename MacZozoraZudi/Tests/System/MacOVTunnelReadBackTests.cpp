// The tunnel client's read-back: recovery network waits, the traffic query and why a tunnel
// went down.
#include <gtest/gtest.h>

#include "SystemTestSupport.hpp"

namespace tesk::testing {
namespace {

using platform::InterfaceKind;

class MacOVTunnelReadBackTest : public TunnelClientHarness, public ::testing::Test {
 protected:
  void connect() {
    ASSERT_EQ(prepare(), "ok");
    ASSERT_EQ(start(lease()), "ok");
  }
  std::optional<OVTrafficSnapshot> traffic() {
    std::optional<OVTrafficSnapshot> snapshot;
    EXPECT_EQ(outcome([&]() -> Async<void> { snapshot = co_await client->trafficSnapshot(); }),
              "ok");
    return snapshot;
  }
  OVInterruption interruption() {
    OVInterruption reason = OVInterruption::transientTransport;
    EXPECT_EQ(outcome([&]() -> Async<void> { reason = co_await client->interruptionReason(); }),
              "ok");
    return reason;
  }
};

TEST_F(MacOVTunnelReadBackTest, RecoveryWaitAcceptsOnlyTheNetworkKindsTheAttemptStartedOn) {
  struct Case {
    const char* name;
    std::optional<platform::NetworkPath> path;
    std::string expected;
    double seconds;  // virtual time the wait took
  };
  const std::vector<Case> cases = {
      {"same wifi", FakePathMonitor::satisfied({InterfaceKind::wifi}), "ok", 0},
      {"wired instead", FakePathMonitor::satisfied({InterfaceKind::wiredEthernet}),
       "OVFailure.unavailable", 0},
      {"wifi plus wired",
       FakePathMonitor::satisfied({InterfaceKind::wifi, InterfaceKind::wiredEthernet}),
       "OVFailure.unavailable", 0},
      {"only a virtual interface", FakePathMonitor::satisfied({InterfaceKind::other}),
       "OVFailure.unavailable", 20},
      {"no network", FakePathMonitor::unsatisfied(), "OVFailure.unavailable", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelClientHarness h;
    ASSERT_EQ(h.prepare(), "ok");
    ASSERT_EQ(h.start(h.lease()), "ok");  // sampled on wifi
    h.paths.setCurrent(c.path);
    const double before = h.clock.now();
    auto client = h.client;
    EXPECT_EQ(h.outcome([client]() -> Async<void> { co_await client->waitForRecoveryNetwork(); }),
              c.expected);
    EXPECT_NEAR(h.clock.now() - before, c.seconds, 0.21);
    EXPECT_EQ(h.paths.labels().back(), "brenn.teskvpn.mac.recovery-network");
    EXPECT_EQ(h.paths.active(), 0);  // the monitor is cancelled on every way out
  }
}

TEST_F(MacOVTunnelReadBackTest, AStartWithoutAUsableNetworkLeavesNoRecoveryBaseline) {
  paths.setCurrent(FakePathMonitor::satisfied({InterfaceKind::other}));
  ASSERT_EQ(prepare(), "ok");
  const double before = clock.now();
  ASSERT_EQ(start(lease()), "ok");
  EXPECT_GE(clock.now() - before, 1.0);  // sampled for one second
  EXPECT_FALSE(client->attemptInterfaces());
  paths.setCurrent(FakePathMonitor::satisfied({InterfaceKind::wifi}));
  const double waitStart = clock.now();
  EXPECT_EQ(outcome([c = client]() -> Async<void> { co_await c->waitForRecoveryNetwork(); }),
            "OVFailure.unavailable");
  EXPECT_EQ(clock.now(), waitStart);
  EXPECT_EQ(
      outcome([c = client]() -> Async<void> { co_await c->qualificationInterruptTransport(); }),
      "OVFailure.unavailable");
}

TEST_F(MacOVTunnelReadBackTest, TrafficIsAskedOnlyWhileConnectedAndOnlyForTheCurrentAttempt) {
  EXPECT_FALSE(traffic());  // no configuration
  ASSERT_EQ(prepare(), "ok");
  service->starts.push_back(SimulatedStart::hangs());
  auto l = lease();
  auto starting =
      spawn(io.get_executor(), [c = client, l]() -> Async<void> { co_await c->start(l); });
  runUntil([&] { return service->find(ownedID())->status == 2 && clock.pendingSleeps() > 0; });
  EXPECT_FALSE(traffic());  // connecting
  EXPECT_TRUE(service->messages.empty());
  starting.cancel();
  finish(starting);

  ASSERT_EQ(start(lease()), "ok");
  service->uploadedBytes = 1200;
  service->downloadedBytes = 3400;
  const auto snapshot = traffic();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, OVTrafficSnapshot(*client->activeAttemptID(), 1200, 3400));

  // A reply for another attempt, or none at all within 1.5 s, is no snapshot.
  service->trafficReplyOverride =
      OVTrafficSnapshot("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", 1, 2).encode();
  EXPECT_FALSE(traffic());
  service->trafficReplyOverride.reset();
  service->trafficSilent = true;
  const double before = clock.now();
  EXPECT_FALSE(traffic());
  EXPECT_NEAR(clock.now() - before, 1.5, 0.01);
  service->dropConnection();  // ends the unanswered request
  drain(io);
}

TEST_F(MacOVTunnelReadBackTest, AReplyThatArrivesAfterANewAttemptIsDropped) {
  connect();
  service->holdTrafficReplies = true;
  service->uploadedBytes = 10;
  auto query = spawn(io.get_executor(), [c = client]() -> Async<std::optional<OVTrafficSnapshot>> {
    co_return co_await c->trafficSnapshot();
  });
  runUntil([&] { return service->messages.size() == 1; });
  // Meanwhile the tunnel is restarted; the old attempt's answer then arrives in time.
  ASSERT_EQ(stop(), "ok");
  ASSERT_EQ(start(lease()), "ok");
  service->releaseTrafficReplies();
  EXPECT_FALSE(valueOf(query));

  // The same held answer without a restart counts.
  auto current =
      spawn(io.get_executor(), [c = client]() -> Async<std::optional<OVTrafficSnapshot>> {
        co_return co_await c->trafficSnapshot();
      });
  runUntil([&] { return service->messages.size() == 2; });
  service->releaseTrafficReplies();
  EXPECT_TRUE(valueOf(current));
  clock.advance(2);  // lets the request's own time limit run out
  drain(io);
}

TEST_F(MacOVTunnelReadBackTest, InterruptionReasonReadsOnlyThisAttemptsStopCode) {
  EXPECT_EQ(interruption(), OVInterruption::blocked);  // before any start
  connect();
  const auto attempt = *client->activeAttemptID();
  struct Case {
    std::int64_t code;
    std::string tag;
    OVInterruption expected;
  };
  const std::vector<Case> cases = {
      {3001, attempt, OVInterruption::networkChanged},
      {3001, "EARLIER-ATTEMPT", OVInterruption::blocked},
      {1005, attempt, OVInterruption::transientTransport},
      {4001, attempt, OVInterruption::transientTransport},
      {1007, attempt, OVInterruption::blocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    service->endTunnel(ownedID(), c.code, c.tag);
    EXPECT_EQ(interruption(), c.expected);
  }
}

// A tunnel that went down by itself leaves the diagnostics file a failed start leaves, with
// the drop counters its path reported last: the file then tells a lossy tunnel from a lossy
// network. A newer attempt starts without the older session's counters.
TEST_F(MacOVTunnelReadBackTest, ASessionThatEndedLeavesItsDropCountersInTheDiagnostics) {
  connect();
  service->drops = {{"engine.TUN_CONGESTION_DROP", 1}};
  ASSERT_TRUE(traffic());
  service->drops = {
      {"bridge.runtDrops", 0}, {"engine.TUN_CONGESTION_DROP", 7}, {"flow.deviceDrops", 12}};
  ASSERT_TRUE(traffic());
  service->endTunnel(ownedID(), 1005, *client->activeAttemptID());
  runUntil([&] { return service->find(ownedID())->status == 1; });
  EXPECT_FALSE(hasDiagnostics());
  EXPECT_EQ(interruption(), OVInterruption::transientTransport);
  EXPECT_EQ(
      readFile(diagnosticsFile()),
      R"({"drops":{"bridge.runtDrops":0,"engine.TUN_CONGESTION_DROP":7,"flow.deviceDrops":12},)"
      R"("lastDisconnectErrors":[{"code":1005,"domain":"TeskVPN.OVProvider"},)"
      R"({"code":3,"domain":"TeskVPN.OVProgressFlags"},{"code":16,"domain":"TeskVPN.OVErrorFlags"}],)"
      R"("ownedManagerCount":1,"phase":"stopFailure","schema":1,"status":1})");

  // The next attempt fails before any traffic: its file carries no counters of the last one.
  service->starts.push_back(SimulatedStart::fails(1007));
  EXPECT_EQ(start(lease()), "OVFailure.tunnelFailure(1007)");
  EXPECT_EQ(readFile(diagnosticsFile()).find("drops"), std::string::npos);
  clock.advance(2);  // lets the traffic requests' own time limits run out
  drain(io);
}

}  // namespace
}  // namespace tesk::testing
