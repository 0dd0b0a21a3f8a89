// The coordinator's time-boxed connect: the failure matrix, budget boundaries, late successes,
// cancellation and release of the coordinator during an attempt.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "TeskCore/openvpn/OVAdmissionHTTPError.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/PlatformError.hpp"
#include "Testing/CoordinatorHarness.hpp"

namespace tesk {
namespace {

using testing::CoordinatorHarness;
using testing::FakeStep;
using State = OVConnectionCoordinator::State;
using Kind = OVFailure::Kind;

// One way an attempt fails: what each step does, and what the caller must get.
struct FailureCase {
  const char* name;
  FakeStep prepare;
  FakeStep admission;
  FakeStep start;
  double budget;
  double runFor;         // virtual seconds to let pass
  const char* expected;  // describeError of the caller's failure
  bool leaseObtained;    // whether the admission handed out a lease
};

// Parameterised test names show the case's name, not its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<FailureCase> failureCases() {
  const auto refused = FakeStep::fail(PlatformError("TeskVPN.Test", 42));
  return {
      {"prepare", refused, {}, {}, 10, 1, "PlatformError(TeskVPN.Test 42)", false},
      {"admission",
       {},
       FakeStep::fail(OVFailure(Kind::unqualifiedServer), 1),
       {},
       10,
       2,
       "OVFailure.unqualifiedServer",
       false},
      {"start",
       {},
       {},
       FakeStep::fail(OVFailure::tunnelFailure(7)),
       10,
       1,
       "OVFailure.tunnelFailure(7)",
       true},
      // The system client fails after polling the status for a while.
      {"statusPoll",
       {},
       {},
       FakeStep::fail(OVFailure::transientTransport(1004), 3),
       10,
       4,
       "OVFailure.transientTransport(1004)",
       true},
      {"timeOutInAdmission",
       {},
       FakeStep::hang(),
       {},
       5,
       6,
       "OVFailure.connectionAttemptTimedOut",
       false},
      {"timeOutInStart",
       {},
       {},
       FakeStep::hang(),
       5,
       6,
       "OVFailure.connectionAttemptTimedOut",
       true},
      // The admission ignores the cut-off and delivers a ticket after it: the ticket is dropped.
      {"ticketAfterTimeOut",
       {},
       FakeStep{6, false, 0, nullptr},
       {},
       5,
       7,
       "OVFailure.connectionAttemptTimedOut",
       true},
  };
}

class BudgetedFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BudgetedFailure, StopsOnceEmptiesTheLeaseAndReportsTheFailureUnchanged) {
  const auto& c = GetParam();
  CoordinatorHarness h;
  h.tunnel->prepareOp.fallback = c.prepare;
  h.tunnel->startOp.fallback = c.start;
  auto task = h.budgeted(c.budget, h.admission(c.admission));
  h.advance(c.runFor);

  EXPECT_EQ(CoordinatorHarness::outcome(task), c.expected);
  EXPECT_EQ(h.tunnel->count("stop"), 1);
  EXPECT_EQ(h.tunnel->stopOp.finished, 1);
  EXPECT_EQ(h.coordinator->state(), State::idle);
  EXPECT_EQ(h.states, (std::vector<State>{State::connecting, State::stopping, State::idle}));
  ASSERT_EQ(h.leases.size(), c.leaseObtained ? 1u : 0u);
  for (const auto& lease : h.leases) EXPECT_TRUE(h.emptied(lease));
}

INSTANTIATE_TEST_SUITE_P(EachStep, BudgetedFailure, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BudgetedConnect, FailedCleanupWinsOverTheAttemptsOwnFailure) {
  CoordinatorHarness h;
  h.tunnel->startOp.fallback = FakeStep::fail(OVFailure::tunnelFailure(3));
  h.tunnel->stopOp.fallback = FakeStep::fail(OVFailure(Kind::cleanupFailed), 10);
  auto task = h.budgeted(5, h.admission());
  h.advance(11);

  EXPECT_EQ(CoordinatorHarness::outcome(task), "OVFailure.cleanupFailed");
  EXPECT_EQ(h.coordinator->state(), State::cleanupRequired);
  EXPECT_EQ(h.tunnel->count("stop"), 1);

  // Refused until a disconnect confirms the stop.
  h.tunnel->stopOp.fallback = FakeStep::succeed();
  auto refused = h.budgeted(5, h.admission());
  h.settle();
  EXPECT_EQ(CoordinatorHarness::outcome(refused), "OVFailure.cleanupFailed");
  EXPECT_EQ(h.tunnel->count("prepare"), 1);
  auto disconnect = h.disconnecting();
  h.settle();
  EXPECT_EQ(CoordinatorHarness::outcome(disconnect), "none");
  EXPECT_EQ(h.coordinator->state(), State::idle);
}

TEST(BudgetedConnect, RefusesABadBudgetWithoutTouchingAnything) {
  for (double seconds :
       {0.0, -1.0, 15.5, 15.000001, std::nan(""), std::numeric_limits<double>::infinity()}) {
    CoordinatorHarness h;
    auto task = h.budgeted(seconds, h.admission());
    h.settle();
    EXPECT_EQ(CoordinatorHarness::outcome(task), "OVFailure.connectionAttemptTimedOut") << seconds;
    EXPECT_TRUE(h.tunnel->calls.empty()) << seconds;
    EXPECT_TRUE(h.states.empty()) << seconds;
    EXPECT_EQ(h.admissions, 0);
  }
}

TEST(BudgetedConnect, FifteenSecondsIsAccepted) {
  CoordinatorHarness h;
  h.tunnel->startOp.fallback = FakeStep::succeed(14.9);
  auto task = h.budgeted(15, h.admission());
  h.advance(14.9);
  EXPECT_EQ(CoordinatorHarness::outcome(task), "none");
  EXPECT_EQ(h.coordinator->state(), State::connected);
  EXPECT_EQ(h.tunnel->count("stop"), 0);
  // The timer was cancelled: nothing happens when its time would have come.
  h.advance(5);
  EXPECT_EQ(h.coordinator->state(), State::connected);
}

TEST(BudgetedConnect, TheCutOffComesAtExactlyTheBudget) {
  CoordinatorHarness h;
  auto task = h.budgeted(2.5, h.admission(FakeStep::hang()));
  h.advance(2.4999);
  EXPECT_FALSE(task.done());
  EXPECT_EQ(h.coordinator->state(), State::connecting);
  h.advance(0.0001);
  EXPECT_EQ(CoordinatorHarness::outcome(task), "OVFailure.connectionAttemptTimedOut");
  EXPECT_EQ(h.coordinator->state(), State::idle);
}

// A start that blocks (moving the clock) and succeeds without seeing any cancellation: at one
// instant before the end of the budget it counts, at the end it is too late.
TEST(BudgetedConnect, SuccessAtTheEndOfTheBudgetIsTooLateAndIsDisconnected) {
  struct Boundary {
    double spent;
    const char* expected;
    State finalState;
  };
  for (const Boundary& b : {Boundary{4.999, "none", State::connected},
                            Boundary{5.0, "OVFailure.connectionAttemptTimedOut", State::idle},
                            Boundary{7.0, "OVFailure.connectionAttemptTimedOut", State::idle}}) {
    CoordinatorHarness h;
    h.tunnel->startOp.fallback = FakeStep{0, true, b.spent, nullptr};
    auto task = h.budgeted(5, h.admission());
    h.settle();
    EXPECT_EQ(CoordinatorHarness::outcome(task), b.expected) << b.spent;
    EXPECT_EQ(h.coordinator->state(), b.finalState) << b.spent;
    const int stops = b.finalState == State::idle ? 1 : 0;
    EXPECT_EQ(h.tunnel->count("stop"), stops) << b.spent;
    if (stops == 1) {
      EXPECT_EQ(h.states, (std::vector<State>{State::connecting, State::connected, State::stopping,
                                              State::idle}));
    }
  }
}

// The timer cuts the attempt while the start is still running; the start ignores that and
// brings the tunnel up anyway. The tunnel is stopped again, and that stop is not cut short by
// the cancellation that ended the attempt.
TEST(BudgetedConnect, StartThatSucceedsAfterTheCutOffIsStoppedByAShieldedCleanup) {
  CoordinatorHarness h;
  h.tunnel->startOp.fallback = FakeStep{7, false, 0, nullptr};
  h.tunnel->stopOp.fallback = FakeStep::succeed(2);  // a cancellable wait inside the stop
  auto task = h.budgeted(5, h.admission());
  h.advance(5);
  EXPECT_FALSE(task.done());
  EXPECT_EQ(h.coordinator->state(), State::connecting);
  h.advance(2);  // the start comes back at 7 s; the stop begins
  EXPECT_EQ(h.tunnel->status(), OVSystemStatus::connected);
  EXPECT_EQ(h.coordinator->state(), State::stopping);
  h.advance(2);
  EXPECT_EQ(CoordinatorHarness::outcome(task), "OVFailure.connectionAttemptTimedOut");
  EXPECT_EQ(h.tunnel->stopOp.finished, 1);
  EXPECT_EQ(h.tunnel->status(), OVSystemStatus::disconnected);
  EXPECT_EQ(h.coordinator->state(), State::idle);
  EXPECT_TRUE(h.emptied(h.leases.at(0)));
}

// After the cut-off, a failure that has to do with time reads as a time-out; any other is
// reported as it is. Before the cut-off every failure passes unchanged.
TEST(BudgetedConnect, FailuresAfterTheCutOffReadAsTimeOutOnlyWhenTheyConcernTime) {
  struct Case {
    std::exception_ptr error;
    const char* itself;
    bool readsAsTimeOut;
  };
  using platform::HttpError;
  const std::vector<Case> cases = {
      {std::make_exception_ptr(CancellationError()), "Cancellation", true},
      {std::make_exception_ptr(HttpError(HttpError::Kind::cancelled, "")), "HttpError.cancelled",
       true},
      {std::make_exception_ptr(HttpError(HttpError::Kind::timedOut, "")), "HttpError.timedOut",
       true},
      {std::make_exception_ptr(HttpError(HttpError::Kind::secureConnectionFailed, "")),
       "HttpError.secureConnectionFailed", false},
      {std::make_exception_ptr(OVFailure::transientTransport(1005)),
       "OVFailure.transientTransport(1005)", true},
      {std::make_exception_ptr(OVAdmissionHTTPError(503, "kr-1", "t", true)),
       "OVAdmissionHTTPError(503, retry)", true},
      {std::make_exception_ptr(OVAdmissionHTTPError(403, "kr-1", "t", false)),
       "OVAdmissionHTTPError(403, final)", false},
      {std::make_exception_ptr(OVFailure(Kind::unqualifiedServer)), "OVFailure.unqualifiedServer",
       false},
  };
  for (const auto& c : cases) {
    for (bool afterCutOff : {false, true}) {
      CoordinatorHarness h;
      // The admission does not notice the cut-off and fails on its own time.
      auto task = h.budgeted(5, h.admission(FakeStep{afterCutOff ? 6.0 : 1.0, false, 0, c.error}));
      h.advance(7);
      const std::string expected =
          afterCutOff && c.readsAsTimeOut ? "OVFailure.connectionAttemptTimedOut" : c.itself;
      EXPECT_EQ(CoordinatorHarness::outcome(task), expected)
          << c.itself << (afterCutOff ? " after" : " before") << " the cut-off";
      EXPECT_EQ(h.tunnel->count("stop"), 1);
      EXPECT_EQ(h.coordinator->state(), State::idle);
    }
  }
}

TEST(BudgetedConnect, CancelledCallerGetsCancellationAfterTheTunnelStopped) {
  for (bool stopFails : {false, true}) {
    CoordinatorHarness h;
    if (stopFails) h.tunnel->stopOp.fallback = FakeStep::fail(OVFailure(Kind::cleanupFailed));
    auto task = h.budgeted(10, h.admission(FakeStep::hang()));
    h.advance(2);
    task.cancel();
    h.settle();
    EXPECT_EQ(CoordinatorHarness::outcome(task),
              stopFails ? "OVFailure.cleanupFailed" : "Cancellation");
    EXPECT_EQ(h.tunnel->count("stop"), 1);
    EXPECT_EQ(h.coordinator->state(), stopFails ? State::cleanupRequired : State::idle);
    // The timer went with the attempt: nothing moves later.
    const auto states = h.states;
    h.advance(20);
    EXPECT_EQ(h.states, states);
  }
}

TEST(BudgetedConnect, CallerCancelledBeforeTheAttemptRunsStillStopsOnce) {
  CoordinatorHarness h;
  auto task = h.budgeted(10, h.admission());
  task.cancel();
  h.advance(1);
  EXPECT_EQ(CoordinatorHarness::outcome(task), "Cancellation");
  EXPECT_EQ(h.tunnel->count("stop"), 1);
  EXPECT_EQ(h.coordinator->state(), State::idle);
}

TEST(BudgetedConnect, ReleasingTheCoordinatorDuringAnAttemptIsSafe) {
  // The attempt fails after the last outside reference is gone: it still cleans up.
  {
    CoordinatorHarness h;
    std::weak_ptr<OVConnectionCoordinator> weak = h.coordinator;
    h.tunnel->startOp.fallback = FakeStep::fail(OVFailure::tunnelFailure(2), 1);
    auto* raw = h.coordinator.get();
    auto admission = h.admission(FakeStep::succeed(1));
    auto task = spawn(h.io.get_executor(), [raw, admission]() -> Async<void> {
      co_await raw->connectWithinBudget(10, admission);
    });
    h.settle();
    h.coordinator.reset();
    EXPECT_FALSE(weak.expired());  // the running attempt keeps it
    h.advance(3);
    EXPECT_EQ(CoordinatorHarness::outcome(task), "OVFailure.tunnelFailure(2)");
    EXPECT_EQ(h.tunnel->count("stop"), 1);
    EXPECT_TRUE(weak.expired());
  }
  // The attempt succeeds after release; the observation it starts does not keep the coordinator
  // alive, and a later drop of the tunnel reaches nobody.
  {
    CoordinatorHarness h;
    std::weak_ptr<OVConnectionCoordinator> weak = h.coordinator;
    int drops = 0;
    h.coordinator->onUnexpectedDisconnection = [&drops](OVInterruption) { ++drops; };
    auto* raw = h.coordinator.get();
    auto admission = h.admission(FakeStep::succeed(1));
    auto task = spawn(h.io.get_executor(), [raw, admission]() -> Async<void> {
      co_await raw->connectWithinBudget(10, admission);
    });
    h.settle();
    h.coordinator.reset();
    h.advance(2);
    EXPECT_EQ(CoordinatorHarness::outcome(task), "none");
    EXPECT_TRUE(weak.expired());
    h.tunnel->setStatus(OVSystemStatus::disconnected);
    h.advance(1);
    EXPECT_EQ(drops, 0);
    EXPECT_EQ(h.tunnel->count("stop"), 0);
  }
}

}  // namespace
}  // namespace tesk
