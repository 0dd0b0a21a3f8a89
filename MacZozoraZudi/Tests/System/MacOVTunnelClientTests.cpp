// The tunnel client against the simulated tunnel service: configuration ownership, the start
// and its failures, stops, the status stream and the start-up operations.
#include <gtest/gtest.h>

#include "SystemTestSupport.hpp"
#include "TeskCore/openvpn/OVConnectionCoordinator.hpp"
#include "TeskPlatform/vpn/ServiceVPNPreferences.hpp"

namespace tesk::testing {
namespace {

class MacOVTunnelClientTest : public TunnelClientHarness, public ::testing::Test {};

// Runs the main thread and the service's socket; virtual time moves to the next sleep's end only
// once the socket has gone quiet, so no reply is overtaken by time.
bool settleUntil(asio::io_context& io, VirtualClock& clock, const std::function<bool()>& done) {
  for (int step = 0; step < 5000 && !done(); ++step) {
    io.restart();
    if (io.run_one_for(std::chrono::milliseconds(2)) > 0) continue;
    if (clock.pendingSleeps() > 0) clock.advanceTo(clock.nextDeadline());
  }
  return done();
}

TEST_F(MacOVTunnelClientTest, PrepareCreatesTheOwnedConfigurationWithEveryPropertyAndKeepsOthers) {
  service->addConfiguration(foreignConfiguration());
  ASSERT_EQ(prepare(), "ok");
  ASSERT_EQ(service->saved().size(), 2u);
  EXPECT_EQ(service->saved()[0].configuration, foreignConfiguration());
  const auto& written = service->saved()[1].configuration;
  platform::VPNConfiguration expected;
  expected.providerBundleIdentifier = "brenn.teskvpn.macos.zozorazudi.PacketTunnel";
  expected.serverAddress = "TeskVPN OV";
  expected.providerConfiguration = {{"schemaVersion", 1}};
  expected.includeAllNetworks = true;
  expected.excludeLocalNetworks = false;
  expected.enforceRoutes = false;
  expected.localizedDescription = "테스크 VPN Mac OV 개발";
  expected.isEnabled = true;
  expected.isOnDemandEnabled = false;
  EXPECT_EQ(written, expected);
  EXPECT_EQ(activations, 1);

  // A second prepare rewrites the same configuration instead of adding one.
  service->find(ownedID())->configuration.localizedDescription = "changed";
  ASSERT_EQ(prepare(), "ok");
  EXPECT_EQ(service->saved().size(), 2u);
  EXPECT_EQ(service->find(ownedID())->configuration, expected);
}

TEST_F(MacOVTunnelClientTest, PrepareRefusesWithoutWriting) {
  struct Case {
    const char* name;
    std::function<void(TunnelClientHarness&)> arrange;
    std::string bundleIdentifier;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two owned configurations",
       [](TunnelClientHarness& h) {
         h.service->addConfiguration(ownedConfiguration());
         h.service->addConfiguration(ownedConfiguration());
       },
       MacAppIdentity::containerID, "OVFailure.unavailable"},
      {"owned one connecting",
       [](TunnelClientHarness& h) { h.service->addConfiguration(ownedConfiguration(), 2); },
       MacAppIdentity::containerID, "OVFailure.unavailable"},
      {"owned one connected",
       [](TunnelClientHarness& h) { h.service->addConfiguration(ownedConfiguration(), 3); },
       MacAppIdentity::containerID, "OVFailure.unavailable"},
      {"another application's identifier", [](TunnelClientHarness&) {}, "org.example.app",
       "OVFailure.unsupportedEngine"},
      {"activation fails",
       [](TunnelClientHarness& h) {
         h.activationFailure = std::make_exception_ptr(OVFailure(OVFailure::Kind::unavailable));
       },
       MacAppIdentity::containerID, "OVFailure.unavailable"},
      {"service refuses loading",
       [](TunnelClientHarness& h) {
         h.service->loadFailure = PlatformError("NSPOSIXErrorDomain", 13);
       },
       MacAppIdentity::containerID, "PlatformError(NSPOSIXErrorDomain 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelClientHarness h;
    c.arrange(h);
    const auto before = h.service->saved().size();
    auto client = h.makeClient(c.bundleIdentifier);
    EXPECT_EQ(h.outcome([client]() -> Async<void> { co_await client->prepare(); }), c.expected);
    EXPECT_EQ(h.service->saves, 0);
    EXPECT_EQ(h.service->saved().size(), before);
    // start() after a failed prepare has no configuration and leaves the lease alone.
    auto lease = h.lease();
    EXPECT_EQ(h.outcome([client, lease]() -> Async<void> { co_await client->start(lease); }),
              "OVFailure.unavailable");
    EXPECT_NO_THROW(lease->consume(h.clock.now()));
  }
}

TEST_F(MacOVTunnelClientTest, StartSendsExactlyTheMaterialAndTheAttemptIdentifier) {
  ASSERT_EQ(prepare(), "ok");
  ASSERT_EQ(start(lease()), "ok");
  ASSERT_EQ(service->startOptions.size(), 1u);
  const auto& options = service->startOptions.front();
  ASSERT_EQ(options.size(), 2u);
  ASSERT_TRUE(options.count("tesk.ov.material.v1"));
  EXPECT_TRUE(std::holds_alternative<platform::VPNOptionData>(options.at("tesk.ov.material.v1")));
  ASSERT_TRUE(client->activeAttemptID());
  EXPECT_EQ(std::get<std::string>(options.at("attemptID")), *client->activeAttemptID());
  EXPECT_EQ(client->activeAttemptID()->size(), 36u);
  EXPECT_EQ(client->attemptInterfaces(),
            OVNetworkChangePolicy::Interfaces{OVNetworkChangePolicy::Interface::wifi});
  EXPECT_EQ(paths.labels().back(), "brenn.teskvpn.mac.interface-baseline");
  EXPECT_EQ(paths.active(), 0);
  EXPECT_FALSE(hasDiagnostics());

  // Each start has its own attempt.
  const auto first = *client->activeAttemptID();
  ASSERT_EQ(stop(), "ok");
  ASSERT_EQ(start(lease()), "ok");
  EXPECT_NE(*client->activeAttemptID(), first);
}

TEST_F(MacOVTunnelClientTest, LeaseFailuresStartNothing) {
  ASSERT_EQ(prepare(), "ok");
  auto expired = lease(-1);
  EXPECT_EQ(start(expired), "OVFailure.expiredTicket");
  auto used = lease();
  used->consume(clock.now());
  EXPECT_EQ(start(used), "OVFailure.ticketAlreadyUsed");
  EXPECT_TRUE(service->startOptions.empty());
  EXPECT_EQ(service->stopRequests, 0);
  EXPECT_FALSE(hasDiagnostics());
  EXPECT_FALSE(client->activeAttemptID());
}

TEST_F(MacOVTunnelClientTest, DisconnectedIsToleratedForTheFirstSecondOnly) {
  struct Case {
    double connectedAt;
    std::string expected;
  };
  for (const auto& c : {Case{0.9, "ok"}, Case{1.1, "OVFailure.tunnelFailure(0)"}}) {
    SCOPED_TRACE(c.connectedAt);
    TunnelClientHarness h;
    ASSERT_EQ(h.prepare(), "ok");
    h.service->starts.push_back(SimulatedStart{{}, {{0, 1, {}}, {c.connectedAt, 3, {}}}, {}});
    const double before = h.clock.now();
    EXPECT_EQ(h.start(h.lease()), c.expected);
    EXPECT_EQ(h.hasDiagnostics(), c.expected != "ok");
    if (c.expected != "ok") {
      EXPECT_LT(h.clock.now() - before, 1.2);
    }
  }
}

TEST_F(MacOVTunnelClientTest, AStartThatNeverConnectsFailsAfterThirtySecondsStoppedAndRecorded) {
  ASSERT_EQ(prepare(), "ok");
  service->starts.push_back(SimulatedStart::hangs());
  const double before = clock.now();
  EXPECT_EQ(start(lease()), "OVFailure.tunnelFailure(0)");
  // 30 s of waiting, then the stop (0.1 s in the simulated service).
  EXPECT_GE(clock.now() - before, 30.0);
  EXPECT_LT(clock.now() - before, 30.5);
  EXPECT_EQ(service->stopRequests, 1);
  EXPECT_EQ(service->find(ownedID())->status, 1);
  ASSERT_TRUE(hasDiagnostics());
  EXPECT_EQ(
      readFile(diagnosticsFile()),
      R"({"lastDisconnectErrors":[],"ownedManagerCount":1,"phase":"startFailure","schema":1,"status":2})");
}

// Which failure a failed start reports, from the error the service holds: only an error of
// this very attempt counts; an error left by an earlier tunnel gives tunnelFailure(0).
TEST_F(MacOVTunnelClientTest, AFailedStartReportsOnlyThisAttemptsStopCode) {
  struct Case {
    const char* name;
    std::optional<SimulatedStart> script;  // none: the service refuses the start
    std::optional<std::int64_t> earlierCode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"transient code of this attempt",
       SimulatedStart::fails(1005),
       {},
       "OVFailure.transientTransport(1005)"},
      {"transient 1004 of this attempt",
       SimulatedStart::fails(1004),
       {},
       "OVFailure.transientTransport(1004)"},
      {"other code of this attempt",
       SimulatedStart::fails(1007),
       {},
       "OVFailure.tunnelFailure(1007)"},
      {"refused, earlier tunnel left 1007", std::nullopt, 1007, "OVFailure.tunnelFailure(0)"},
      {"refused, earlier tunnel left 1005", std::nullopt, 1005, "OVFailure.tunnelFailure(0)"},
      {"timed out, earlier tunnel left 3001", SimulatedStart::hangs(), 3001,
       "OVFailure.tunnelFailure(0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelClientHarness h;
    ASSERT_EQ(h.prepare(), "ok");
    if (c.earlierCode)
      h.service->setLastDisconnectError(
          h.ownedID(), SimulatedTunnelService::stopError(*c.earlierCode, "EARLIER-ATTEMPT"));
    h.service->starts.push_back(
        c.script ? *c.script : SimulatedStart::refused(PlatformError("NEVPNErrorDomain", 2)));
    EXPECT_EQ(h.start(h.lease()), c.expected);
    EXPECT_TRUE(h.hasDiagnostics());
    EXPECT_EQ(h.service->stopRequests, 1);
  }
}

TEST_F(MacOVTunnelClientTest, ACancelledStartStillStopsAndWritesNoDiagnostics) {
  ASSERT_EQ(prepare(), "ok");
  service->starts.push_back(SimulatedStart::hangs());
  service->stopSeconds = 3;
  auto l = lease();
  auto task = spawn(io.get_executor(), [c = client, l]() -> Async<void> { co_await c->start(l); });
  runUntil([&] { return service->find(ownedID())->status == 2 && clock.pendingSleeps() > 0; });
  clock.advance(5);
  drain(io);
  const double cancelledAt = clock.now();
  task.cancel();
  finish(task);
  EXPECT_EQ(outcomeOf(task), "Cancellation");
  EXPECT_EQ(service->stopRequests, 1);
  EXPECT_EQ(service->find(ownedID())->status, 1);
  EXPECT_GE(clock.now() - cancelledAt, 3.0);  // waited for the stop
  EXPECT_FALSE(hasDiagnostics());
}

TEST_F(MacOVTunnelClientTest, ADroppedServiceConfirmsNoStop) {
  ASSERT_EQ(prepare(), "ok");
  // During a start: the start fails and its stop cannot be confirmed.
  service->starts.push_back(SimulatedStart::hangs());
  auto l = lease();
  auto task = spawn(io.get_executor(), [c = client, l]() -> Async<void> { co_await c->start(l); });
  runUntil([&] { return clock.pendingSleeps() > 0 && service->find(ownedID())->status == 2; });
  service->dropConnection();
  finish(task);
  EXPECT_EQ(outcomeOf(task), "OVFailure.cleanupFailed");
  EXPECT_TRUE(hasDiagnostics());  // written with what could be read: nothing
  EXPECT_EQ(readFile(diagnosticsFile()),
            R"({"ownedManagerCount":0,"phase":"startFailure","schema":1})");

  // A plain stop and the start-up operations fail too, never report the tunnel down.
  const double before = clock.now();
  EXPECT_EQ(stop(), "OVFailure.cleanupFailed");
  EXPECT_GE(clock.now() - before, 10.0);
  auto preferences = service->preferences();
  EXPECT_EQ(outcome([preferences, this]() -> Async<void> {
              co_await MacOVTunnelClient::stopOwnedForStartup(preferences, clock);
            }),
            "PlatformError(NSPOSIXErrorDomain 111)");
}

TEST_F(MacOVTunnelClientTest, StopWaitsForDownAndGivesUpAfterTenSeconds) {
  EXPECT_EQ(stop(), "ok");  // no configuration: nothing to do
  EXPECT_EQ(service->stopRequests, 0);

  ASSERT_EQ(prepare(), "ok");
  const double before = clock.now();
  EXPECT_EQ(stop(), "ok");  // already down: still asked, returns at once
  EXPECT_EQ(service->stopRequests, 1);
  EXPECT_EQ(clock.now(), before);

  ASSERT_EQ(start(lease()), "ok");
  service->stopHangs = true;
  const double hangStart = clock.now();
  EXPECT_EQ(stop(), "OVFailure.cleanupFailed");
  EXPECT_NEAR(clock.now() - hangStart, 10.0, 0.06);
  EXPECT_TRUE(client->activeAttemptID());  // kept for the read-back
}

// Each status reaches the stream as the service reports it: virtual time never moves here, so
// a stream that polled would see nothing after its first value.
TEST_F(MacOVTunnelClientTest, StatusStreamYieldsTheCurrentStatusThenEachReportedChange) {
  const double before = clock.now();
  std::vector<OVSystemStatus> seen;
  auto stream = client->statuses();
  auto reader = spawn(io.get_executor(), [&, stream]() -> Async<void> {
    while (auto status = co_await stream.next()) seen.push_back(*status);
  });
  runUntil([&] { return seen.size() == 1; });
  EXPECT_EQ(seen.back(), OVSystemStatus::invalid);  // no configuration yet
  ASSERT_EQ(prepare(), "ok");
  runUntil([&] { return seen.size() == 2; });
  EXPECT_EQ(seen.back(), OVSystemStatus::disconnected);
  service->setStatus(ownedID(), 4);
  runUntil([&] { return seen.size() == 3; });
  service->setStatus(ownedID(), 42);
  runUntil([&] { return seen.size() == 4; });
  // A burst of reports: the stream keeps the newest, never an older one after it.
  for (long long status : {2, 3, 5, 1}) service->setStatus(ownedID(), status);
  runUntil([&] { return seen.back() == OVSystemStatus::disconnected; });
  EXPECT_EQ(std::vector<OVSystemStatus>(seen.begin(), seen.begin() + 4),
            (std::vector<OVSystemStatus>{OVSystemStatus::invalid, OVSystemStatus::disconnected,
                                         OVSystemStatus::reasserting, OVSystemStatus::invalid}));
  EXPECT_EQ(clock.now(), before);
  reader.cancel();
  finish(reader);
  EXPECT_EQ(clock.pendingSleeps(), 0u);
  EXPECT_EQ(std::dynamic_pointer_cast<platform::ServiceVPNPreferences>(preferences)
                ->link()
                ->statusWatchers(),
            0u);  // the watcher ended with the stream
}

// Start and stop return at the very moment the service reports connected or down, not at the
// next turn of a polling loop.
TEST_F(MacOVTunnelClientTest, StartAndStopEndWhenTheServiceReportsTheChange) {
  for (double after : {0.001, 0.213, 7.77}) {
    SCOPED_TRACE(after);
    TunnelClientHarness h;
    ASSERT_EQ(h.prepare(), "ok");
    h.service->starts.push_back(SimulatedStart::connects(after));
    h.service->stopSeconds = after;
    const double startedAt = h.clock.now();
    EXPECT_EQ(h.start(h.lease()), "ok");
    EXPECT_NEAR(h.clock.now() - startedAt, after, 1e-9);
    const double stoppedAt = h.clock.now();
    EXPECT_EQ(h.stop(), "ok");
    EXPECT_NEAR(h.clock.now() - stoppedAt, after, 1e-9);
  }
}

// The service's socket closing while a start waits is a failure noticed at once: the failed
// start's diagnostics are written as soon as their read-back has tried the service for its
// connect allowance, long before the start's own 30 s.
TEST_F(MacOVTunnelClientTest, TheServiceGoingAwayMidStartEndsTheWaitAtOnce) {
  ASSERT_EQ(prepare(), "ok");
  service->starts.push_back(SimulatedStart::hangs());
  auto l = lease();
  auto task = spawn(io.get_executor(), [c = client, l]() -> Async<void> { co_await c->start(l); });
  runUntil([&] { return service->find(ownedID())->status == 2 && clock.pendingSleeps() > 0; });
  const double droppedAt = clock.now();
  service->dropConnection();
  ASSERT_TRUE(settleUntil(io, clock, [&] { return hasDiagnostics(); }));
  EXPECT_LE(clock.now() - droppedAt, platform::TunnelServiceLink::connectRetrySeconds);
  finish(task);
  EXPECT_EQ(outcomeOf(task), "OVFailure.cleanupFailed");  // its stop cannot be confirmed
  // The link's last connect, asked for by the stop's final look, gives up within its allowance.
  advanceVirtualTime(io, clock, platform::TunnelServiceLink::connectRetrySeconds);
  EXPECT_EQ(clock.pendingSleeps(), 0u);
}

TEST_F(MacOVTunnelClientTest, DroppedConnectionsLeaveOnlyTheNewestStatusWatcher) {
  auto coordinator = std::make_shared<OVConnectionCoordinator>(io.get_executor(), clock, client);
  OVAdmission admission = [this]() -> Async<std::shared_ptr<OVTicketLease>> { co_return lease(); };
  // Runs the main thread and the service's socket, moving virtual time from sleep to sleep.
  auto settleUntil = [&](const std::function<bool()>& done) {
    for (int step = 0; step < 1000 && !done(); ++step) {
      runUntil([] { return true; });
      io.restart();
      io.run_one_for(std::chrono::milliseconds(1));
      drain(io);
      if (!done() && clock.pendingSleeps() > 0) clock.advanceTo(clock.nextDeadline());
    }
    return done();
  };
  for (int drop = 0; drop < 20; ++drop) {
    ASSERT_EQ(outcome([coordinator, admission]() -> Async<void> {
                co_await coordinator->connect(admission);
              }),
              "ok");
    ASSERT_EQ(coordinator->state(), OVConnectionCoordinator::State::connected);
    // The tunnel goes down by itself; the coordinator's observation sees it and ends.
    service->setStatus(ownedID(), platform::vpnstatus::disconnected);
    ASSERT_TRUE(settleUntil([&] {
      return coordinator->state() == OVConnectionCoordinator::State::idle;
    })) << "drop "
        << drop;
  }
  // Only the latest connection's stream still watches the service's reports.
  const auto link = std::dynamic_pointer_cast<platform::ServiceVPNPreferences>(preferences)->link();
  EXPECT_EQ(link->statusWatchers(), 1u);
  EXPECT_EQ(clock.pendingSleeps(), 0u);

  coordinator.reset();
  client.reset();
  drain(io);
  EXPECT_EQ(link->statusWatchers(), 0u);  // a watcher ends once its client is gone
}

TEST_F(MacOVTunnelClientTest, StartupOperationsWorkOnTheOwnedConfigurationOnly) {
  auto preferences = service->preferences();
  auto inspect = [&] {
    std::vector<OVSystemStatus> statuses;
    const auto result = outcome([&]() -> Async<void> {
      statuses = co_await MacOVTunnelClient::inspectOwnedStatuses(preferences);
    });
    return std::make_pair(result, statuses);
  };
  service->addConfiguration(foreignConfiguration(), 3);
  EXPECT_EQ(inspect(), std::make_pair(std::string("ok"), std::vector<OVSystemStatus>{}));
  EXPECT_EQ(outcome([&]() -> Async<void> {
              co_await MacOVTunnelClient::stopOwnedForStartup(preferences, clock);
            }),
            "ok");
  EXPECT_EQ(service->stopRequests, 0);

  const auto owned = service->addConfiguration(ownedConfiguration(), 3);
  EXPECT_EQ(inspect().second, std::vector<OVSystemStatus>{OVSystemStatus::connected});
  service->setStatus(owned, 9);  // unknown: reported as up
  EXPECT_EQ(inspect().second, std::vector<OVSystemStatus>{OVSystemStatus::reasserting});
  EXPECT_EQ(outcome([&]() -> Async<void> {
              co_await MacOVTunnelClient::removeOwnedPreferencesForUninstall(preferences);
            }),
            "OVFailure.cleanupFailed");
  service->setStatus(owned, 3);
  EXPECT_EQ(outcome([&]() -> Async<void> {
              co_await MacOVTunnelClient::stopOwnedForStartup(preferences, clock);
            }),
            "ok");
  EXPECT_EQ(service->find(owned)->status, 1);
  EXPECT_EQ(service->find(owned)->status, 1);
  EXPECT_EQ(outcome([&]() -> Async<void> {
              co_await MacOVTunnelClient::removeOwnedPreferencesForUninstall(preferences);
            }),
            "ok");
  ASSERT_EQ(service->saved().size(), 1u);  // the foreign one stays
  EXPECT_EQ(service->saved()[0].configuration, foreignConfiguration());

  // Two owned configurations: every operation refuses and nothing changes.
  service->addConfiguration(ownedConfiguration(), 3);
  service->addConfiguration(ownedConfiguration(), 1);
  EXPECT_EQ(inspect().first, "OVFailure.unavailable");
  EXPECT_EQ(outcome([&]() -> Async<void> {
              co_await MacOVTunnelClient::stopOwnedForStartup(preferences, clock);
            }),
            "OVFailure.unavailable");
  EXPECT_EQ(outcome([&]() -> Async<void> {
              co_await MacOVTunnelClient::removeOwnedPreferencesForUninstall(preferences);
            }),
            "OVFailure.unavailable");
  EXPECT_EQ(service->saved().size(), 3u);
  EXPECT_EQ(service->stopRequests, 1);
}

}  // namespace
}  // namespace tesk::testing

namespace tesk::testing {
namespace {

// A link to the service that drops is no status of the tunnel: the stream goes on with what the
// service reports once the link is back, and reports invalid only for a service that stays away
// for 10 s (and no sooner).
TEST_F(MacOVTunnelClientTest, AServiceThatIsAwayForAMomentReportsNoStatus) {
  using S = OVSystemStatus;
  struct Case {
    const char* name;
    double away;                         // seconds before the service is back (none: stays away)
    std::optional<long long> meanwhile;  // the tunnel's status changes while it is away
    std::vector<S> expected;
  };
  const std::vector<Case> cases = {
      {"back after 0.5 s, tunnel still up", 0.5, {}, {S::connected}},
      {"back after 9.5 s, tunnel still up", 9.5, {}, {S::connected}},
      {"back after 0.5 s, tunnel went down", 0.5, 1, {S::connected, S::disconnected}},
      {"away for good", -1, {}, {S::connected, S::invalid}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelClientHarness h;
    ASSERT_EQ(h.prepare(), "ok");
    ASSERT_EQ(h.start(h.lease()), "ok");
    std::vector<S> seen;
    double lastSeenAt = 0;
    auto stream = h.client->statuses();
    auto reader = spawn(h.io.get_executor(), [&, stream]() -> Async<void> {
      while (auto status = co_await stream.next()) {
        seen.push_back(*status);
        lastSeenAt = h.clock.now();
      }
    });
    h.runUntil([&] { return seen.size() == 1; });
    const double droppedAt = h.clock.now();
    h.service->dropConnection();
    if (c.meanwhile) h.service->setStatus(h.ownedID(), *c.meanwhile);
    if (c.away >= 0) {
      advanceVirtualTime(h.io, h.clock, c.away);
      EXPECT_EQ(seen.size(), 1u) << "reported while away";
      h.service->restore();
      // Looking again while it is away reconnects on its own.
      const auto link =
          std::dynamic_pointer_cast<platform::ServiceVPNPreferences>(h.preferences)->link();
      EXPECT_TRUE(settleUntil(
          h.io, h.clock, [&] { return link->connected() && seen.size() == c.expected.size(); }));
    } else {
      advanceVirtualTime(h.io, h.clock, 9.9);
      EXPECT_EQ(seen.size(), 1u) << "reported before the bound";
      advanceVirtualTime(h.io, h.clock, 0.5);
      EXPECT_NEAR(lastSeenAt - droppedAt, 10.0, 0.26);
    }
    EXPECT_EQ(seen, c.expected);
    if (c.away >= 0 && !c.meanwhile) {
      EXPECT_EQ(h.stop(), "ok");  // the same tunnel, still the client's to stop
      EXPECT_EQ(h.prepare(), "ok");
      EXPECT_EQ(h.service->saved().size(), 1u);
    }
    reader.cancel();
    h.finish(reader);
  }
}

}  // namespace
}  // namespace tesk::testing
