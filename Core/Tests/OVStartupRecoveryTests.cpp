// The start-up check for a leftover tunnel: outcomes, the single automatic stop, overlap.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <deque>
#include <stdexcept>

#include "TeskCore/openvpn/OVStartupRecovery.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk {
namespace {

using State = OVStartupRecovery::State;
using S = OVSystemStatus;

// Scripted inspect and stop actions, with what the published state went through.
struct Recovery {
  asio::io_context io;
  VirtualClock clock;
  // What each inspection answers, in order (the last one repeats); none = the inspection fails.
  std::deque<std::optional<std::vector<S>>> inspections;
  std::optional<std::vector<S>> lastInspection = std::vector<S>{};
  double inspectDelay = 0;
  bool stopFails = false;
  int inspects = 0;
  int stops = 0;
  std::vector<State> seen;
  std::vector<bool> stopping;
  std::shared_ptr<OVStartupRecovery> recovery;
  Subscription stateWatch, stoppingWatch;

  // With `automatic` false the recovery never stops a tunnel by itself; the outcome table relies
  // on that.
  explicit Recovery(bool automatic = true) {
    auto inspect = [this]() -> Async<std::vector<S>> {
      ++inspects;
      if (!inspections.empty()) {
        lastInspection = inspections.front();
        inspections.pop_front();
      }
      // The answer is copied before any delay, so queue changes during a pending inspection do not
      // alter it.
      const auto answer = lastInspection;
      if (inspectDelay > 0) co_await clock.sleep(inspectDelay);
      if (!answer) throw std::runtime_error("inspection failed");
      co_return *answer;
    };
    auto stop = [this]() -> Async<void> {
      ++stops;
      if (stopFails) throw std::runtime_error("not confirmed");
      co_return;
    };
    recovery = std::make_shared<OVStartupRecovery>(inspect, stop, automatic);
    stateWatch = recovery->state.subscribe([this](State s) { seen.push_back(s); }, false);
    stoppingWatch =
        recovery->isStopping.subscribe([this](bool b) { stopping.push_back(b); }, false);
  }

  void check() {
    auto r = recovery;
    spawn(io.get_executor(), [r]() -> Async<void> { co_await r->check(); });
    testing::drain(io);
  }
  void stopAndCheck() {
    auto r = recovery;
    spawn(io.get_executor(), [r]() -> Async<void> { co_await r->stopAndCheck(); });
    testing::drain(io);
  }
  State state() const { return recovery->state.value(); }
};

TEST(OVStartupRecovery, InspectionOutcomes) {
  // No configuration, an invalid or a disconnected one is ready; any active status needs a stop;
  // two configurations fail whatever their status.
  const std::vector<std::pair<std::vector<S>, State>> table = {
      {{}, State::ready},
      {{S::invalid}, State::ready},
      {{S::disconnected}, State::ready},
      {{S::connecting}, State::requiresStop},
      {{S::connected}, State::requiresStop},
      {{S::reasserting}, State::requiresStop},
      {{S::disconnecting}, State::requiresStop},
      {{S::disconnected, S::disconnected}, State::failed},
  };
  for (const auto& [statuses, expected] : table) {
    Recovery r(false);
    r.inspections = {statuses};
    r.check();
    EXPECT_EQ(r.state(), expected);
    EXPECT_EQ(r.stops, 0);
    // Even with automatic stops off, a finished check reports the automatic attempt as used, so a
    // later check never stops.
    EXPECT_TRUE(r.recovery->automaticStopAttempted());
  }
}

TEST(OVStartupRecovery, NoConfigurationIsReadyWithoutAStop) {
  Recovery r;
  r.check();
  EXPECT_EQ(r.seen, (std::vector<State>{State::checking, State::ready}));
  EXPECT_EQ(r.stops, 0);
  // Once ready after the automatic attempt, a further check does not inspect again.
  r.check();  // ready after the automatic attempt: nothing more
  EXPECT_EQ(r.inspects, 1);
}

TEST(OVStartupRecovery, ActiveTunnelIsStoppedOnceAndInspectedAgain) {
  Recovery r;
  r.inspections = {std::vector<S>{S::connected}, std::vector<S>{S::disconnected}};
  r.check();
  // The automatic stop runs once between two inspections, with isStopping raised only around it.
  EXPECT_EQ(r.seen, (std::vector<State>{State::checking, State::requiresStop, State::checking,
                                        State::ready}));
  EXPECT_EQ(r.stopping, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.stops, 1);
  EXPECT_EQ(r.inspects, 2);
  EXPECT_FALSE(r.recovery->isChecking());
}

TEST(OVStartupRecovery, TunnelStillUpAfterTheAutomaticStopWaitsForTheUser) {
  Recovery r;
  r.inspections = {std::vector<S>{S::connected}};
  r.check();
  EXPECT_EQ(r.state(), State::requiresStop);
  EXPECT_EQ(r.stops, 1);
  // The automatic attempt is spent, so the check re-inspects without stopping and the tunnel still
  // needs a stop.
  r.check();  // only inspects now
  EXPECT_EQ(r.stops, 1);
  EXPECT_EQ(r.state(), State::requiresStop);
  r.inspections = {std::vector<S>{S::disconnected}};
  r.seen.clear();
  // A stop requested from requiresStop runs the stop and inspects again, publishing ready
  // directly.
  r.stopAndCheck();
  EXPECT_EQ(r.stops, 2);
  EXPECT_EQ(r.seen, std::vector<State>{State::ready});  // no checking while the user's stop runs
}

TEST(OVStartupRecovery, FailuresEndFailedWithFlagsCleared) {
  {
    // The first inspection throws; the queued empty list answers the next check.
    Recovery r;  // the inspection fails; a later check inspects again
    r.inspections = {std::nullopt, std::vector<S>{}};
    r.check();
    EXPECT_EQ(r.state(), State::failed);
    EXPECT_FALSE(r.recovery->isChecking());
    r.check();
    EXPECT_EQ(r.state(), State::ready);
  }
  {
    Recovery r;  // the automatic stop fails
    r.inspections = {std::vector<S>{S::connected}};
    r.stopFails = true;
    r.check();
    EXPECT_EQ(r.state(), State::failed);
    EXPECT_FALSE(r.recovery->isStopping.value());
    // After a failed automatic stop the state is failed rather than requiresStop, so no further
    // stop runs.
    r.stopAndCheck();  // needs requiresStop
    EXPECT_EQ(r.stops, 1);
  }
  {
    Recovery r;  // two own configurations: failed, never stopped
    r.inspections = {std::vector<S>{S::connected, S::connected}};
    r.check();
    EXPECT_EQ(r.state(), State::failed);
    // Two configurations never lead to a stop, automatic or requested.
    r.stopAndCheck();
    EXPECT_EQ(r.stops, 0);
  }
}

TEST(OVStartupRecovery, OverlappingCallsReturnAtOnce) {
  Recovery r;
  r.inspectDelay = 1;
  // The first check waits on the clock; the second check and stopAndCheck return at once without
  // inspecting or stopping.
  r.check();
  r.check();
  r.stopAndCheck();
  r.clock.advance(1);
  testing::drain(r.io);
  EXPECT_EQ(r.inspects, 1);
  EXPECT_EQ(r.state(), State::ready);
}

TEST(OVStartupRecovery, StopAndCheckOnlyWhileRequiresStop) {
  // Both a ready result and a failed one make stopAndCheck do nothing.
  for (auto statuses : {std::vector<S>{}, std::vector<S>{S::connected, S::connected}}) {
    Recovery r(false);
    r.inspections = {statuses};
    r.check();
    r.stopAndCheck();
    EXPECT_EQ(r.stops, 0);
  }
}

}  // namespace
}  // namespace tesk
