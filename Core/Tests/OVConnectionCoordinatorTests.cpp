// The coordinator's connect, disconnect and its watching of the connected tunnel.
#include <gtest/gtest.h>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "Testing/CoordinatorHarness.hpp"

namespace tesk {
namespace {

using testing::CoordinatorHarness;
using testing::FakeStep;
using State = OVConnectionCoordinator::State;
using Kind = OVFailure::Kind;

// A harness whose coordinator is connected and watching the tunnel.
struct Connected : CoordinatorHarness {
  // Every interruption reason the drop callback received, in order.
  std::vector<OVInterruption> drops;

  // Runs a full connect first, then clears the recorded states and tunnel calls so that each test
  // sees only what follows. Pass false to leave onUnexpectedDisconnection unset.
  explicit Connected(bool withDropCallback = true) {
    if (withDropCallback) {
      coordinator->onUnexpectedDisconnection = [this](OVInterruption why) {
        // The callback comes after the coordinator reported idle.
        EXPECT_EQ(coordinator->state(), State::idle);
        drops.push_back(why);
      };
    }
    auto task = connecting(admission());
    settle();
    EXPECT_EQ(outcome(task), "none");
    EXPECT_EQ(coordinator->state(), State::connected);
    states.clear();
    tunnel->calls.clear();
  }

  // Feeds one system status to the fake tunnel, then settles the io loop so the coordinator's
  // watcher has reacted before the test checks.
  void status(OVSystemStatus status) {
    tunnel->setStatus(status);
    settle();
  }
};

TEST(ConnectionCoordinator, ConnectRunsPrepareAdmissionStartInOrderAndWatches) {
  CoordinatorHarness h;
  auto task = h.connecting(h.admission());
  h.settle();
  EXPECT_EQ(CoordinatorHarness::outcome(task), "none");
  // Admission happens between prepare and start without a tunnel call; it is counted in
  // `admissions`, and its lease is consumed once. The closing "statuses" call is the watch
  // beginning.
  EXPECT_EQ(h.tunnel->calls, (std::vector<std::string>{"prepare", "start", "statuses"}));
  EXPECT_EQ(h.admissions, 1);
  EXPECT_EQ(h.tunnel->consumedLeases, 1);
  EXPECT_EQ(h.states, (std::vector<State>{State::connecting, State::connected}));
}

TEST(ConnectionCoordinator, RefusesAConnectUnlessIdleWithoutAnyChange) {
  Connected h;
  auto task = h.connecting(h.admission());
  h.settle();
  EXPECT_EQ(CoordinatorHarness::outcome(task), "OVFailure.unavailable");
  EXPECT_EQ(h.coordinator->state(), State::connected);
  EXPECT_TRUE(h.states.empty());
  EXPECT_TRUE(h.tunnel->calls.empty());
}

TEST(ConnectionCoordinator, CancelledBeforePrepareStillStopsOnce) {
  CoordinatorHarness h;
  auto task = h.connecting(h.admission());
  // The cancel lands before the loop runs, so prepare never happens. The coordinator still passes
  // through stopping and issues exactly one stop.
  task.cancel();
  h.settle();
  EXPECT_EQ(CoordinatorHarness::outcome(task), "Cancellation");
  EXPECT_EQ(h.tunnel->calls, (std::vector<std::string>{"stop"}));
  EXPECT_EQ(h.states, (std::vector<State>{State::connecting, State::stopping, State::idle}));
}

TEST(ConnectionCoordinator, DisconnectByState) {
  {
    CoordinatorHarness h;  // idle: nothing at all
    auto task = h.disconnecting();
    h.settle();
    EXPECT_EQ(CoordinatorHarness::outcome(task), "none");
    EXPECT_TRUE(h.tunnel->calls.empty());
    EXPECT_TRUE(h.states.empty());
  }
  {
    CoordinatorHarness h;  // connecting: refused
    // FakeStep::hang() keeps the admission pending, which holds the coordinator in connecting.
    auto attempt = h.connecting(h.admission(FakeStep::hang()));
    h.settle();
    auto task = h.disconnecting();
    h.settle();
    EXPECT_EQ(CoordinatorHarness::outcome(task), "OVFailure.unavailable");
    EXPECT_EQ(h.coordinator->state(), State::connecting);
    attempt.cancel();
    h.settle();
  }
  {
    Connected h;  // connected: stops, and the observation is over
    auto task = h.disconnecting();
    h.settle();
    EXPECT_EQ(CoordinatorHarness::outcome(task), "none");
    EXPECT_EQ(h.states, (std::vector<State>{State::stopping, State::idle}));
    // In a watched connection, reasserting leads to cleanupRequired; staying idle shows the watch
    // ended with the disconnect.
    h.status(OVSystemStatus::reasserting);
    EXPECT_EQ(h.coordinator->state(), State::idle);
  }
  {
    Connected h;  // a failing stop: cleanupFailed, the stop's own error is dropped
    // `fallback` is the step the fake stop runs. Here it throws unavailable, and the caller sees
    // cleanupFailed instead.
    h.tunnel->stopOp.fallback = FakeStep::fail(OVFailure(Kind::unavailable));
    auto task = h.disconnecting();
    h.settle();
    EXPECT_EQ(CoordinatorHarness::outcome(task), "OVFailure.cleanupFailed");
    EXPECT_EQ(h.states, (std::vector<State>{State::stopping, State::cleanupRequired}));
  }
}

TEST(ConnectionCoordinator, DisconnectIsNotCutShortByItsCallersCancellation) {
  Connected h;
  // The stop takes 3 virtual seconds. The caller cancels after 1 s, yet by 4 s the stop has
  // finished once and the tunnel is disconnected.
  h.tunnel->stopOp.fallback = FakeStep::succeed(3);
  auto task = h.disconnecting();
  h.advance(1);
  task.cancel();
  h.advance(3);
  EXPECT_EQ(h.tunnel->stopOp.finished, 1);
  EXPECT_EQ(h.coordinator->state(), State::idle);
  EXPECT_EQ(h.tunnel->status(), OVSystemStatus::disconnected);
}

TEST(ConnectionCoordinator, DropWithCallbackAsksTheReasonStopsThenReportsOnce) {
  Connected h;
  // The fake answers networkChanged when asked for the reason. The coordinator asks before it
  // stops, and it publishes idle before the callback runs, as the constructor's callback checks.
  h.tunnel->interruption = OVInterruption::networkChanged;
  h.status(OVSystemStatus::disconnected);
  EXPECT_EQ(h.tunnel->calls, (std::vector<std::string>{"interruptionReason", "stop"}));
  EXPECT_EQ(h.states, (std::vector<State>{State::stopping, State::idle}));
  EXPECT_EQ(h.drops, (std::vector<OVInterruption>{OVInterruption::networkChanged}));
  // A second disconnected status after idle produces no second report.
  h.status(OVSystemStatus::disconnected);
  EXPECT_EQ(h.drops.size(), 1u);
}

TEST(ConnectionCoordinator, DropWithoutCallbackGoesIdleWithoutAStop) {
  Connected h(false);
  h.status(OVSystemStatus::disconnected);
  EXPECT_EQ(h.coordinator->state(), State::idle);
  EXPECT_EQ(h.tunnel->count("stop"), 0);
}

TEST(ConnectionCoordinator, DropWhoseStopFailsLeavesCleanupRequiredSilently) {
  Connected h;
  // The drop's stop fails, so the coordinator stays in cleanupRequired and the callback is never
  // called.
  h.tunnel->stopOp.fallback = FakeStep::fail(OVFailure(Kind::cleanupFailed));
  h.status(OVSystemStatus::disconnected);
  EXPECT_EQ(h.states, (std::vector<State>{State::stopping, State::cleanupRequired}));
  EXPECT_TRUE(h.drops.empty());
}

TEST(ConnectionCoordinator, ReassertedTunnelIsReadmittedWhenItCarriesTraffic) {
  Connected h;
  // The fake returns this snapshot on every traffic query. Its last argument is the downloaded
  // byte count, as the forwarder test reads back.
  h.tunnel->trafficFallback = OVTrafficSnapshot("6B29FC40-CA47-1067-B31D-00DD010662DA", 1, 2);
  // Reasserting moves connected to cleanupRequired and arms one traffic check. The connected
  // status that follows runs the check, and a snapshot brings the state back to connected.
  h.status(OVSystemStatus::reasserting);
  h.status(OVSystemStatus::connected);
  EXPECT_EQ(h.states, (std::vector<State>{State::cleanupRequired, State::connected}));
  EXPECT_EQ(h.tunnel->trafficCalls, 1);
}

TEST(ConnectionCoordinator, TwoReassertionsKeepTheFlagAndVerifyOnce) {
  Connected h;
  h.tunnel->trafficFallback = OVTrafficSnapshot("6B29FC40-CA47-1067-B31D-00DD010662DA", 1, 2);
  h.status(OVSystemStatus::reasserting);
  // The second reasserting publishes cleanupRequired again but does not arm a second query.
  h.status(OVSystemStatus::reasserting);
  h.status(OVSystemStatus::connected);
  EXPECT_EQ(h.states,
            (std::vector<State>{State::cleanupRequired, State::cleanupRequired, State::connected}));
  EXPECT_EQ(h.tunnel->trafficCalls, 1);
}

TEST(ConnectionCoordinator, OtherStatusesLeaveCleanupRequiredWithoutVerification) {
  for (auto odd :
       {OVSystemStatus::connecting, OVSystemStatus::invalid, OVSystemStatus::disconnecting}) {
    Connected h;
    h.tunnel->trafficFallback = OVTrafficSnapshot("6B29FC40-CA47-1067-B31D-00DD010662DA", 1, 2);
    // Any of these statuses takes the coordinator out of connected without arming a check. Neither
    // the connected that follows nor a later reasserting then triggers a traffic query.
    h.status(odd);
    h.status(OVSystemStatus::connected);
    h.status(OVSystemStatus::reasserting);  // not armed: the state was no longer connected
    h.status(OVSystemStatus::connected);
    EXPECT_EQ(h.coordinator->state(), State::cleanupRequired) << odd;
    EXPECT_EQ(h.tunnel->trafficCalls, 0) << odd;
  }
}

TEST(ConnectionCoordinator, VerificationTriesThreeTimesQuarterSecondApart) {
  Connected h;
  // No traffic snapshot is configured, so every query fails verification.
  std::vector<double> asked;
  h.status(OVSystemStatus::reasserting);
  const double start = h.clock.now();
  h.status(OVSystemStatus::connected);
  // Sampling every 0.125 s for 1.25 s catches queries at 0, 0.25 and 0.5 s after connected. After
  // those three the coordinator gives up and stays in cleanupRequired.
  for (int i = 0; i < 10; ++i) {
    // A call count above the samples so far means a new query since the last tick, stamped with
    // the time since connected.
    if (h.tunnel->trafficCalls > static_cast<int>(asked.size()))
      asked.push_back(h.clock.now() - start);
    h.advance(0.125);
  }
  EXPECT_EQ(asked, (std::vector<double>{0.0, 0.25, 0.5}));
  EXPECT_EQ(h.coordinator->state(), State::cleanupRequired);
}

TEST(ConnectionCoordinator, DisconnectDuringVerificationEndsIt) {
  Connected h;
  // Each traffic query takes 1 s. The disconnect arrives while the first query is pending, so the
  // state goes to idle and never back to connected.
  h.tunnel->trafficDelay = 1;
  h.tunnel->trafficFallback = OVTrafficSnapshot("6B29FC40-CA47-1067-B31D-00DD010662DA", 1, 2);
  h.status(OVSystemStatus::reasserting);
  h.status(OVSystemStatus::connected);
  EXPECT_EQ(h.tunnel->trafficCalls, 1);
  auto task = h.disconnecting();
  h.advance(2);
  EXPECT_EQ(CoordinatorHarness::outcome(task), "none");
  EXPECT_EQ(h.coordinator->state(), State::idle);
  EXPECT_EQ(h.states, (std::vector<State>{State::cleanupRequired, State::stopping, State::idle}));
}

TEST(ConnectionCoordinator, EndOfTheStatusStreamWhileConnectedNeedsCleanup) {
  Connected h;
  // Once the status stream closes the coordinator can no longer watch the tunnel, and it moves to
  // cleanupRequired.
  h.tunnel->endStatusStreams();
  h.settle();
  EXPECT_EQ(h.states, (std::vector<State>{State::cleanupRequired}));
  h.tunnel->setStatus(OVSystemStatus::connected);  // nobody listens any more
  h.settle();
  EXPECT_EQ(h.coordinator->state(), State::cleanupRequired);
}

TEST(ConnectionCoordinator, ForwardersAndTheQualificationGate) {
  CoordinatorHarness h;
  // Without an active connection the qualification interrupt is refused and never forwarded to the
  // tunnel.
  auto refused = spawn(h.io.get_executor(), [c = h.coordinator]() -> Async<void> {
    co_await c->qualificationInterruptTransport();
  });
  h.settle();
  EXPECT_EQ(CoordinatorHarness::outcome(refused), "OVFailure.unavailable");
  EXPECT_EQ(h.tunnel->count("qualificationInterruptTransport"), 0);

  // trafficSnapshot is forwarded even while idle and returns the fake's snapshot.
  h.tunnel->trafficFallback = OVTrafficSnapshot("6B29FC40-CA47-1067-B31D-00DD010662DA", 5, 6);
  auto snapshot =
      testing::runAsync(h.io, [c = h.coordinator]() -> Async<std::optional<OVTrafficSnapshot>> {
        co_return co_await c->trafficSnapshot();
      });
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->downloadedBytes, 6u);
  // Waiting for the recovery network passes on the tunnel's failure, while waiting for the
  // transition network completes normally.
  h.tunnel->recoveryOp.fallback = FakeStep::fail(OVFailure(Kind::unavailable));
  auto recovery = spawn(h.io.get_executor(), [c = h.coordinator]() -> Async<void> {
    co_await c->waitForRecoveryNetwork();
  });
  auto transition = spawn(h.io.get_executor(), [c = h.coordinator]() -> Async<void> {
    co_await c->waitForTransitionNetwork();
  });
  h.settle();
  EXPECT_EQ(CoordinatorHarness::outcome(recovery), "OVFailure.unavailable");
  EXPECT_EQ(CoordinatorHarness::outcome(transition), "none");
}

}  // namespace
}  // namespace tesk
