// The connection toggle and the central-allocation sequence.

#include "AppModelHarness.hpp"
#include "TeskCore/openvpn/OVAdmissionHTTPError.hpp"
#include "TeskCore/openvpn/OVAllocationFailure.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPlatform/http/HttpError.hpp"

namespace tesk::testing {
namespace {

// Takes the expected text for a failure kind from OVFailure itself, so the assertions follow
// whatever message that type produces instead of a copied string.
std::string message(OVFailure::Kind kind) {
  return OVFailure(kind).message();
}

// Scripted admission reply that ends in the given failure instead of a value.
ServiceReply<FakeNothing> admissionFails(OVFailure failure) {
  return ServiceReply<FakeNothing>::fail(failure);
}
// Scripted allocation reply that succeeds with a target for `server`, answered after `delay`
// seconds of virtual time; the default of 0 answers as soon as the main thread is drained.
ServiceReply<std::optional<OVAllocatedTarget>> allocates(const std::string& server,
                                                         double delay = 0) {
  return ServiceReply<std::optional<OVAllocatedTarget>>::ok(FakeMemberService::target(server),
                                                            delay);
}

// Connection-path fixture: each test starts signed in to an account with six servers, so an
// allocation sequence always has a list to draw from and to check offered servers against.
class CentralSequenceTest : public AppModelTest {
 protected:
  CentralSequenceTest() {
    // Set as the fallback rather than queued, so every login in this fixture answers with the
    // six-server account, however many logins a test makes.
    service->loginScript.fallback = ServiceReply<AccountSession>::ok(
        sampleAccount({"kr-1", "kr-2", "kr-3", "kr-4", "kr-5", "kr-6"}));
  }
  void SetUp() override {
    build();
    signIn();
    // Cleared after the sign-in, so the login's own service calls never appear in a test's call
    // list or counts.
    service->calls.clear();
  }
  // The service calls of the connection path only.
  std::vector<std::string> connectionCalls() const {
    std::vector<std::string> out;
    for (const auto& call : service->calls) {
      // `rfind(prefix, 0) == 0` is a prefix test: only calls whose name starts with "allocate" or
      // "admission" are kept, in their recorded order.
      if (call.rfind("allocate", 0) == 0 || call.rfind("admission", 0) == 0) out.push_back(call);
    }
    return out;
  }
  // Every allocated target was handed back exactly once.
  void expectEachTargetDiscardedOnce() {
    // The size check and the per-target counts together catch a target discarded twice while
    // another was never discarded. Example: allocated {kr-1, kr-2} and discarded {kr-1, kr-1} pass
    // the size check but fail the count for kr-1 (2 against 1) and for kr-2 (0 against 1).
    EXPECT_EQ(service->discarded.size(), service->allocated.size());
    for (const auto& target : service->allocated) {
      EXPECT_EQ(std::count(service->discarded.begin(), service->discarded.end(), target),
                std::count(service->allocated.begin(), service->allocated.end(), target))
          << target.serverID;
    }
  }
};

// Five allocations are scripted, each followed by a capacity refusal. The run ends after the fifth
// refusal with attempts exhausted, although kr-6 is still in the account and was never offered.
TEST_F(CentralSequenceTest, EveryAttemptAllocatesWithTheTriedServers) {
  for (const char* id : {"kr-1", "kr-2", "kr-3", "kr-4", "kr-5"}) {
    service->allocateScript.then(allocates(id));
    service->admissionScript.then(admissionFails(OVFailure(OVFailure::Kind::serverCapacityFull)));
  }
  model->toggleConnection();
  // The toggle publishes connecting before any queued work runs, so the state is visible right
  // after the call returns.
  EXPECT_EQ(model->connectionState.value(), State::connecting);
  settle();
  // The first allocation names no servers. Each later one lists every server refused so far, in
  // order: the fourth asks with kr-1 kr-2 kr-3 and is answered with kr-4.
  EXPECT_EQ(
      connectionCalls(),
      (std::vector<std::string>{
          "allocate()", "admission(target kr-1)", "allocate(kr-1)", "admission(target kr-2)",
          "allocate(kr-1 kr-2)", "admission(target kr-3)", "allocate(kr-1 kr-2 kr-3)",
          "admission(target kr-4)", "allocate(kr-1 kr-2 kr-3 kr-4)", "admission(target kr-5)"}));
  EXPECT_EQ(model->connectionError.value(), message(OVFailure::Kind::connectionAttemptsExhausted));
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_FALSE(model->connectionAttemptText.value());
  EXPECT_FALSE(model->hasConnectionTask());
  EXPECT_FALSE(model->sequenceActive());
  // One watch covers the whole run, not one per attempt, and it is stopped once the run ends.
  EXPECT_EQ(pathWatcher->starts, 1);
  EXPECT_FALSE(pathWatcher->watching());
  expectEachTargetDiscardedOnce();
}

// One transient admission failure earns a retry with a new allocation. A second transient failure,
// on the retry, ends the run with that failure's own message. Both cases allocate exactly twice.
TEST_F(CentralSequenceTest, TransientFailuresAreRetriedOnce) {
  const auto transient = OVFailure::transientTransport(1004);
  struct Case {
    const char* name;
    int transientFailures;
    State final;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"one transient, then success", 1, State::connected, std::nullopt},
      {"two transients", 2, State::idle, transient.message()},
  };
  for (const auto& c : cases) {
    // Two allocations per case: kr-3 for the first attempt and kr-4 for the retry, so the retry is
    // admitted to a freshly allocated server, not to kr-3 again.
    service->allocateScript.then(allocates("kr-3")).then(allocates("kr-4"));
    // Only the first `transientFailures` admissions fail. An admission with nothing queued
    // succeeds here, which is how the first case connects on its retry.
    for (int i = 0; i < c.transientFailures; ++i)
      service->admissionScript.then(admissionFails(transient));
    model->toggleConnection();
    settle();
    EXPECT_EQ(service->count("allocate"), 2) << c.name;
    EXPECT_EQ(model->connectionState.value(), c.final) << c.name;
    EXPECT_EQ(model->connectionError.value(), c.error) << c.name;
    if (c.final == State::connected) {
      // The server actually connected, kr-4, becomes the selection, and automatic selection stays
      // on.
      EXPECT_EQ(model->selectedServerID.value(), "kr-4") << c.name;
      EXPECT_TRUE(model->automaticServerSelection.value()) << c.name;
      EXPECT_TRUE(model->connectedAt.value()) << c.name;
      // Disconnects so the next case starts from idle; the target returned by this stop is part of
      // the discard check below.
      model->toggleConnection();
      settle();
    }
    expectEachTargetDiscardedOnce();
    // The fake's records are reset so the next case's counts and each-once check cover only that
    // case.
    service->calls.clear();
    service->allocated.clear();
    service->discarded.clear();
  }
}

// With a server picked, the first admission goes straight to it, recorded without "target", and
// nothing is allocated first. A capacity refusal then allocates with kr-2 excluded. A transient
// failure ends the run at once, without the retry the allocated path gives.
TEST_F(CentralSequenceTest, APickedServerIsTriedFirstWithoutAllocation) {
  struct Case {
    const char* name;
    OVFailure firstFailure;
    std::vector<std::string> calls;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"capacity full moves on",
       OVFailure(OVFailure::Kind::serverCapacityFull),
       {"admission(kr-2)", "allocate(kr-2)", "admission(target kr-3)"},
       std::nullopt},
      {"transient ends the run",
       OVFailure::transientTransport(1005),
       {"admission(kr-2)"},
       OVFailure::transientTransport(1005).message()},
  };
  for (const auto& c : cases) {
    model->selectServer("kr-2");
    // Only the first admission is scripted to fail; in the capacity case the admission to kr-3
    // finds nothing queued and succeeds.
    service->admissionScript.then(admissionFails(c.firstFailure));
    service->allocateScript.then(allocates("kr-3"));
    model->toggleConnection();
    settle();
    // In the transient case the queued kr-3 allocation is never used, since the run ends before
    // any allocation.
    EXPECT_EQ(connectionCalls(), c.calls) << c.name;
    EXPECT_EQ(model->connectionError.value(), c.error) << c.name;
    if (!c.error) {
      // Connected to the allocated server: it becomes the selection, automatic again.
      EXPECT_EQ(model->selectedServerID.value(), "kr-3") << c.name;
      EXPECT_TRUE(model->automaticServerSelection.value()) << c.name;
      // Disconnects so the next case's picked server is tried from idle.
      model->toggleConnection();
      settle();
    }
    // Only the calls are cleared, since each case produces at most one allocated target.
    service->calls.clear();
  }
}

TEST_F(CentralSequenceTest, TheAttemptBudgetIsTheTimeLeftAndTheWindowEndsTheRun) {
  const double start = clock.now();
  // The allocation takes 20 s; the admission then hangs until the attempt is cut off.
  service->allocateScript.then(allocates("kr-1", 20));
  service->admissionScript.then(ServiceReply<FakeNothing>::gated(std::make_shared<FakeGate>()));
  model->toggleConnection();
  // At 29.9 s the run is still connecting: 20 s went to the allocation and 9.9 s so far to the
  // hanging admission.
  advance(29.9);
  EXPECT_EQ(model->connectionState.value(), State::connecting);
  ASSERT_EQ(service->allocationDeadlines.size(), 1u);
  // The allocation is given the end of the 30 s window as its deadline. After its 20 s, the
  // admission has only the remaining 10 s.
  EXPECT_EQ(service->allocationDeadlines[0], start + 30);
  advance(0.1);
  // Cut off after 10 s (a time-out is transient) and no time left for a retry.
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_EQ(model->connectionError.value(), message(OVFailure::Kind::connectionAttemptsExhausted));
  // The time-out would earn a retry, but the window is already spent, so there is no second
  // allocation.
  EXPECT_EQ(service->count("allocate"), 1);
  expectEachTargetDiscardedOnce();
}

// Each case is an allocation answer that ends the run without connecting: no server offered, a
// server outside the account's list, a server already tried, a throttle, or an HTTPS failure. Each
// one leaves its own message.
TEST_F(CentralSequenceTest, AllocationAnswersThatEndTheRun) {
  using Reply = ServiceReply<std::optional<OVAllocatedTarget>>;
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no server",
       {Reply::ok(std::nullopt)},
       OVAllocationFailure(OVAllocationFailure::Kind::waiting).message()},
      {"a server not in the list",
       {Reply::ok(FakeMemberService::target("elsewhere"))},
       OVAllocationFailure(OVAllocationFailure::Kind::unavailable).message()},
      {"a server already tried",
       {allocates("kr-1"), allocates("kr-1")},
       OVAllocationFailure(OVAllocationFailure::Kind::unavailable).message()},
      {"throttled",
       {Reply::fail(OVAllocationFailure::throttled(12))},
       OVAllocationFailure::throttled(12).message()},
      {"an HTTPS failure",
       {Reply::fail(platform::HttpError(platform::HttpError::Kind::timedOut, "idle"))},
       "VPN 연결에 실패했습니다. (timedOut)"},
  };
  for (const auto& c : cases) {
    for (const auto& reply : c.replies) service->allocateScript.then(reply);
    // A capacity refusal is queued for every case so that the repeated-server case can reach its
    // second allocation. Cases that stop earlier leave it queued, which is why both queues are
    // emptied at the end of each case.
    service->admissionScript.then(admissionFails(OVFailure(OVFailure::Kind::serverCapacityFull)));
    model->toggleConnection();
    settle();
    EXPECT_EQ(model->connectionError.value(), c.error) << c.name;
    EXPECT_EQ(model->connectionState.value(), State::idle) << c.name;
    expectEachTargetDiscardedOnce();
    service->calls.clear();
    service->allocated.clear();
    service->discarded.clear();
    // Leftover replies are dropped so they cannot answer the next case's first calls.
    service->allocateScript.queued.clear();
    service->admissionScript.queued.clear();
  }
}

// Cancelling during an admission ends quietly: idle, no error, and the one allocated target is
// handed back exactly once.
TEST_F(CentralSequenceTest, TargetsAreDiscardedOnceAlsoWhenCancelled) {
  auto gate = std::make_shared<FakeGate>();
  service->admissionScript.then(ServiceReply<FakeNothing>::gated(gate));
  model->toggleConnection();
  settle();
  // The settle let the run reach the gated admission, so the second press cancels mid-admission
  // and not before allocation.
  ASSERT_EQ(gate->waiting(), 1);
  model->toggleConnection();  // cancel
  settle();
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_FALSE(model->connectionError.value());
  ASSERT_EQ(service->allocated.size(), 1u);
  expectEachTargetDiscardedOnce();
}

TEST_F(CentralSequenceTest, APressWhileConnectingStopsEvenATunnelThatCameUp) {
  // The tunnel's start does not notice the cancellation and comes up after 2 s.
  tunnel->startOp.then(FakeStep{2, false, 0, nullptr});
  model->toggleConnection();
  // One second in, the two-second start is still running.
  advance(1);
  ASSERT_EQ(tunnel->count("start"), 1);
  // Cleared so the list holds only the states published after the second press.
  shownStates.clear();
  model->toggleConnection();
  // The press moves to stopping at once and records that the member asked for the stop.
  EXPECT_EQ(model->connectionState.value(), State::stopping);
  EXPECT_TRUE(model->manualStopRequested());
  // Once the start finishes, the model stops the tunnel that came up instead of treating it as a
  // connection.
  advance(2);
  EXPECT_EQ(tunnel->count("stop"), 1);
  EXPECT_EQ(tunnel->status(), OVSystemStatus::disconnected);
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_FALSE(model->connectionError.value());
  EXPECT_EQ(shownStates.front(), State::stopping);
  // Connected is never published, even though the tunnel was briefly up.
  EXPECT_EQ(std::count(shownStates.begin(), shownStates.end(), State::connected), 0);
}

TEST_F(CentralSequenceTest, APressWhileConnectedStopsAndAFailedStopIsRetried) {
  model->toggleConnection();
  settle();
  ASSERT_EQ(model->connectionState.value(), State::connected);
  shownStates.clear();
  model->toggleConnection();
  EXPECT_EQ(model->connectionState.value(), State::stopping);
  settle();
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_FALSE(model->connectionError.value());  // a stop the member asked for
  EXPECT_EQ(shownStates.front(), State::stopping);

  model->toggleConnection();
  settle();
  ASSERT_EQ(model->connectionState.value(), State::connected);
  // The next stop fails, which leaves cleanupRequired with the cleanup-failed message and a retry
  // title on the button.
  tunnel->stopOp.then(FakeStep::fail(OVFailure(OVFailure::Kind::unavailable)));
  model->toggleConnection();
  settle();
  EXPECT_EQ(model->connectionState.value(), State::cleanupRequired);
  EXPECT_EQ(model->connectionError.value(), message(OVFailure::Kind::cleanupFailed));
  EXPECT_EQ(model->connectionButtonTitle(), "종료 다시 시도");
  // In cleanupRequired a press retries the stop instead of starting a connection.
  model->toggleConnection();
  settle();
  // Three stops: the first clean one, the failed one, and the retry.
  EXPECT_EQ(tunnel->count("stop"), 3);
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_FALSE(model->connectionError.value());
}

TEST_F(CentralSequenceTest, ANetworkChangeDuringAnAttemptEndsItWithItsMessage) {
  auto gate = std::make_shared<FakeGate>();
  service->admissionScript.then(ServiceReply<FakeNothing>::gated(gate));
  model->toggleConnection();
  settle();
  // Fires the watch that the run started while its admission hangs on the gate.
  pathWatcher->fire();
  // A network change goes through stopping and ends with its own fixed message, not a failure
  // kind's message.
  EXPECT_EQ(model->connectionState.value(), State::stopping);
  settle();
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_EQ(model->connectionError.value(),
            "네트워크가 변경되어 연결 시도를 중단했습니다. 다시 연결해주세요.");
  EXPECT_FALSE(model->sequenceActive());
}

// Each case breaks one start condition: an expired or unreadable term, a preview account, the sstp
// transport, or no selected server. The press is refused without touching the tunnel or the
// allocation path, and the account, transport and selection are restored after each case.
TEST_F(CentralSequenceTest, StartRefusals) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  AccountSession expired = sampleAccount();
  // An expiry earlier than the harness's wall-clock time makes the account expired.
  expired.profile->expiresAt = "2026-01-01";
  AccountSession unknown = sampleAccount();
  // Without remaining days the term cannot be judged, and this case has its own message.
  unknown.profile->remainingDays.reset();
  AccountSession preview("guest", std::nullopt, sampleAccount().profile, true,
                         {sampleServer("kr-1")});
  const std::vector<Case> cases = {
      {"expired", [&] { model->account = expired; },
       "이용 기간이 만료되었습니다. 이용권 안내를 확인해주세요."},
      {"needs review", [&] { model->account = unknown; },
       "이용 기간을 확인하지 못했습니다. 관리자에게 문의해주세요."},
      {"preview", [&] { model->account = preview; }, message(OVFailure::Kind::unqualifiedServer)},
      {"sstp", [&] { model->transport = Transport::sstp; },
       message(OVFailure::Kind::unqualifiedServer)},
      {"no server", [&] { model->selectedServerID = std::nullopt; },
       message(OVFailure::Kind::unqualifiedServer)},
  };
  // Saved before any case runs, so each case can be undone before the next one.
  const auto account = model->account.value();
  const auto selected = model->selectedServerID.value();
  for (const auto& c : cases) {
    c.arrange();
    model->toggleConnection();
    settle();
    EXPECT_EQ(model->connectionError.value(), c.error) << c.name;
    EXPECT_EQ(model->connectionState.value(), State::idle) << c.name;
    model->account = account;
    model->transport = Transport::ov;
    model->selectedServerID = selected;
  }
  // No refusal reached the tunnel, nor any allocation or admission.
  EXPECT_TRUE(tunnel->calls.empty());
  EXPECT_TRUE(connectionCalls().empty());
}

TEST_F(CentralSequenceTest, QuittingCancelsARunningSequenceBeforeTheStop) {
  auto gate = std::make_shared<FakeGate>();
  // The admission answers only after its gate opens, even when cancelled.
  service->admissionScript.then(
      ServiceReply<FakeNothing>::gated(gate, std::nullopt, nullptr, false));
  model->toggleConnection();
  settle();
  auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
  settle();
  // The termination stop waits while the sequence it cancelled is still running.
  EXPECT_EQ(outcomeOf(stop), "running");
  EXPECT_TRUE(model->hasConnectionTask());
  gate->open();
  settle();
  // Once the gate opens, the cancelled sequence ends, and only then does the stop complete,
  // leaving the coordinator and the model idle with no error.
  EXPECT_EQ(outcomeOf(stop), "ok");
  EXPECT_FALSE(model->hasConnectionTask());
  EXPECT_EQ(coordinator->state(), State::idle);
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_FALSE(model->connectionError.value());
  expectEachTargetDiscardedOnce();
}

}  // namespace
}  // namespace tesk::testing
