// The connection state the screens see, recovery after an interruption, and traffic rates.

#include "AppModelHarness.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"

namespace tesk::testing {
namespace {

// Expected in connectionError right after the tunnel drops by itself; the recovery tests then
// expect it to be cleared to "" once a recovery takes over.
constexpr const char* connectionLost =
    "VPN 연결이 중단되었습니다. 연결 상태를 확인하고 다시 시도해주세요.";
// Expected in connectionAttemptText while a recovery sits in its 15 s pause before the first
// allocation.
constexpr const char* waitingText = "15초 후 자동 재연결을 시도합니다.";

// Signs in, then records every connectionError and connectionAttemptText publication, so tests can
// check the order in which messages appeared and not only the final value.
class RecoveryTest : public AppModelTest {
 protected:
  void SetUp() override {
    build();
    signIn();
    errorsSeen = {};
    // An empty optional is recorded as "", so a cleared error shows up as an empty entry after the
    // message it replaced.
    errorWatch = model->connectionError.subscribe(
        [this](const auto& error) { errorsSeen.push_back(error.value_or("")); }, false);
    textWatch = model->connectionAttemptText.subscribe(
        [this](const auto& text) {
          // Cleared texts are skipped, so textsSeen lists only texts that were actually shown.
          if (text) textsSeen.push_back(*text);
        },
        false);
  }
  // ASSERT_EQ in a void helper returns only from connect, so the calling test carries on after a
  // failed connection and reports its own failures too.
  void connect() {
    model->toggleConnection();
    settle();
    ASSERT_EQ(model->connectionState.value(), State::connected);
    // All logs are emptied once connected, so each test sees only the calls and messages caused by
    // what it does next.
    service->calls.clear();
    service->allocationDeadlines.clear();
    service->allocated.clear();
    service->discarded.clear();
    textsSeen.clear();
    errorsSeen.clear();
  }
  // The service calls of the connection path only (session checks run meanwhile).
  std::vector<std::string> connectionCalls() const {
    std::vector<std::string> out;
    // rfind(prefix, 0) == 0 is a starts-with test; session checks and notice loads fire on their
    // own timers during long advances and would otherwise get mixed in with the connection calls.
    for (const auto& call : service->calls) {
      if (call.rfind("checkSession", 0) != 0 && call.rfind("notices", 0) != 0) out.push_back(call);
    }
    return out;
  }
  // The connected tunnel goes down by itself for `reason`.
  void drop(OVInterruption reason) {
    // The reason is stored before the status change, so it is already in place when the
    // disconnection is reported.
    tunnel->interruption = reason;
    tunnel->setStatus(OVSystemStatus::disconnected);
    settle();
  }

  std::vector<std::string> errorsSeen;
  std::vector<std::string> textsSeen;
  Subscription errorWatch;
  Subscription textWatch;
};

// A networkChanged drop in the foreground waits exactly 15 s and then allocates; the empty part
// before the bar means no earlier target is passed on the first allocation.
TEST_F(RecoveryTest, ANetworkChangeLossInFrontRecoversAfter15Seconds) {
  connect();
  drop(OVInterruption::networkChanged);
  // The loss is shown, then the recovery clears it and waits.
  ASSERT_GE(errorsSeen.size(), 2u);
  EXPECT_EQ(errorsSeen[0], connectionLost);
  EXPECT_EQ(errorsSeen.back(), "");
  EXPECT_TRUE(model->interruptedConnection.value());
  EXPECT_FALSE(model->connectedAt.value());
  EXPECT_EQ(model->connectionState.value(), State::connecting);
  EXPECT_EQ(model->connectionAttemptText.value(), waitingText);

  // Stepping 14.9 s and then 0.1 s pins the start of the recovery to exactly 15 s after the loss.
  advance(14.9);
  EXPECT_EQ(service->count("allocate"), 0);
  advance(0.1);
  EXPECT_EQ(connectionCalls().front(), "allocate(|recovery)");
  EXPECT_EQ(model->connectionState.value(), State::connected);
  EXPECT_FALSE(model->interruptedConnection.value());
  EXPECT_FALSE(model->connectionError.value());
  EXPECT_FALSE(model->connectionAttemptText.value());
}

TEST_F(RecoveryTest, TheRecoveryFormShowsItsStepsAndItsWaitsDoNotCount) {
  connect();
  const double lostAt = clock.now();
  // The network is back only after 40 s; the first attempt fails transiently.
  tunnel->transitionOp.then(FakeStep::succeed(40)).then(FakeStep::succeed(5));
  service->admissionScript.then(
      ServiceReply<FakeNothing>::fail(OVFailure::transientTransport(1004)));
  service->allocateScript
      .then(ServiceReply<std::optional<OVAllocatedTarget>>::ok(FakeMemberService::target("kr-2")))
      .then(ServiceReply<std::optional<OVAllocatedTarget>>::ok(FakeMemberService::target("kr-3")));
  drop(OVInterruption::networkChanged);
  // 67 s in total: the 15 s pause, the 40 s wait for the network, the 7 s retry pause, and the 5 s
  // second wait.
  advance(15 + 40 + 7 + 5);
  EXPECT_EQ(textsSeen,
            (std::vector<std::string>{
                waitingText, "인터넷 연결을 기다리고 있습니다.",
                "중앙 서버 선택 중 · 이전 연결 정리 확인", "자동 재연결 시도 1/2",
                "7초 후 자동 재연결을 다시 시도합니다.", "인터넷 연결을 기다리고 있습니다.",
                "중앙 서버 선택 중 · 이전 연결 정리 확인", "자동 재연결 시도 2/2"}));
  EXPECT_EQ(model->connectionState.value(), State::connected);
  EXPECT_EQ(model->selectedServerID.value(), "kr-3");
  // Each deadline is 30 s from the recovery's start, moved by the network waits and the pause.
  ASSERT_EQ(service->allocationDeadlines.size(), 2u);
  // The window opens at lostAt + 15 and lasts 30 s, so it would close at lostAt + 45. The 40 s
  // network wait pushes it to lostAt + 85, and the 7 s pause plus the 5 s wait then push it to
  // lostAt + 97.
  EXPECT_DOUBLE_EQ(service->allocationDeadlines[0], lostAt + 15 + 30 + 40);
  EXPECT_DOUBLE_EQ(service->allocationDeadlines[1], lostAt + 15 + 30 + 40 + 7 + 5);
  // After a failed admission the target is discarded and passed as the previous target of the next
  // allocation, which shows up as "kr-2" before the bar.
  const auto calls = connectionCalls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "allocate(|recovery)");
  EXPECT_EQ(calls[1], "admission(target kr-2)");
  EXPECT_EQ(calls[2], "discardAllocation(kr-2)");
  EXPECT_EQ(calls[3], "allocate(kr-2|recovery)");
}

// The window runs from lostAt + 15 to lostAt + 45. The first allocation returns at 41 and its
// admission fails at once, so the retry pause ends at 48, past 45. Because the 7 s pause extends
// the deadline to 52, the second allocation is still allowed.
TEST_F(RecoveryTest, ARetryAfterALateFirstAttemptStillGetsItsPauseBack) {
  connect();
  // The first allocation takes 26 s of the 30 s window, its attempt fails transiently: the 7 s
  // pause ends past the original deadline, but the pause does not count against the window.
  service->allocateScript
      .then(
          ServiceReply<std::optional<OVAllocatedTarget>>::ok(FakeMemberService::target("kr-2"), 26))
      .then(ServiceReply<std::optional<OVAllocatedTarget>>::ok(FakeMemberService::target("kr-3")));
  service->admissionScript.then(
      ServiceReply<FakeNothing>::fail(OVFailure::transientTransport(1004)));
  drop(OVInterruption::networkChanged);
  advance(15 + 26 + 7);
  EXPECT_EQ(service->count("allocate"), 2);
  EXPECT_EQ(model->connectionState.value(), State::connected);
  EXPECT_EQ(model->selectedServerID.value(), "kr-3");
  EXPECT_FALSE(model->connectionError.value());
}

// Both admissions fail at once, so 15 + 7 s covers both attempts. After attempt 2/2 the model
// stops with the last failure's message, not the first one's.
TEST_F(RecoveryTest, ASecondRecoveryAttemptFailureEndsWithItsMessage) {
  connect();
  service->allocateScript
      .then(ServiceReply<std::optional<OVAllocatedTarget>>::ok(FakeMemberService::target("kr-2")))
      .then(ServiceReply<std::optional<OVAllocatedTarget>>::ok(FakeMemberService::target("kr-3")));
  service->admissionScript
      .then(ServiceReply<FakeNothing>::fail(OVFailure::transientTransport(1004)))
      .then(ServiceReply<FakeNothing>::fail(OVFailure::transientTransport(1005)));
  drop(OVInterruption::transientTransport);
  advance(15 + 7);
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_EQ(model->connectionError.value(), OVFailure::transientTransport(1005).message());
  EXPECT_EQ(service->count("allocate"), 2);
  EXPECT_FALSE(model->sequenceActive());
}

// A sleep loss in the background only defers recovery. Returning to the front resumes it, but only
// if no server was chosen and no other login happened in between.
TEST_F(RecoveryTest, ASleepLossInTheBackgroundWaitsForTheFrontOfTheSameLogin) {
  struct Case {
    const char* name;
    std::function<void(AppModel&)> between;
    bool recovers;
  };
  const std::vector<Case> cases = {
      {"back in front", [](AppModel&) {}, true},
      {"a server chosen meanwhile", [](AppModel& m) { m.selectServer("kr-2"); }, false},
      {"another login meanwhile", [](AppModel& m) { m.cancelLogin(); }, false},
  };
  for (const auto& c : cases) {
    connect();
    // The model is moved to the background before the drop; each iteration sets it back to the
    // front later on.
    model->setForeground(false);
    drop(OVInterruption::sleepTransportLoss);
    EXPECT_EQ(model->connectionState.value(), State::idle) << c.name;
    EXPECT_TRUE(model->recoveryDeferredToForeground()) << c.name;
    advance(30);
    EXPECT_EQ(service->count("allocate"), 0) << c.name;
    c.between(*model);
    model->setForeground(true);
    EXPECT_EQ(model->hasConnectionTask(), c.recovers) << c.name;
    advance(15);
    EXPECT_EQ(model->connectionState.value(), c.recovers ? State::connected : State::idle)
        << c.name;
    // A recovered iteration is toggled off, so the next connect() starts from idle instead of
    // toggling a live connection.
    if (c.recovers) {
      model->toggleConnection();
      settle();
    }
  }
}

// Connecting by hand while a recovery is deferred means that later returning to the front starts
// no recovery.
TEST_F(RecoveryTest, AToggleDropsADeferredRecovery) {
  connect();
  model->setForeground(false);
  drop(OVInterruption::sleepTransportLoss);
  model->toggleConnection();  // the member connects by hand
  settle();
  ASSERT_EQ(model->connectionState.value(), State::connected);
  service->calls.clear();
  model->setForeground(true);
  advance(30);
  EXPECT_FALSE(model->hasConnectionTask());
  EXPECT_EQ(service->count("allocate"), 0);
}

// Neither case schedules an allocation. A blocked loss is still marked as interrupted and offers
// the retry title, while a drop during the member's own stop is not marked and shows the idle
// title.
TEST_F(RecoveryTest, LossesThatStartNothing) {
  struct Case {
    const char* name;
    std::function<void(AppModel&)> before;
    OVInterruption reason;
    bool interrupted;
  };
  const std::vector<Case> cases = {
      {"blocked", [](AppModel&) {}, OVInterruption::blocked, true},
      {"after a stop press",
       [](AppModel& m) {
         m.toggleConnection();  // the member's stop is still running when the tunnel drops
       },
       OVInterruption::networkChanged, false},
  };
  for (const auto& c : cases) {
    connect();
    // The stop takes 1 s, so in the second case the drop arrives while the stop is still running.
    tunnel->stopOp.then(FakeStep::succeed(1));
    c.before(*model);
    drop(c.reason);
    advance(60);
    EXPECT_EQ(model->interruptedConnection.value(), c.interrupted) << c.name;
    EXPECT_EQ(model->connectionState.value(), State::idle) << c.name;
    EXPECT_EQ(service->count("allocate"), 0) << c.name;
    EXPECT_EQ(model->connectionButtonTitle(), c.interrupted ? "다시 연결하기" : "연결대기")
        << c.name;
    // Reset by hand because connect() clears logs but not this flag, and the next case checks it.
    model->interruptedConnection = false;
  }
}

// The coordinator reports a state directly, and the screen shows that state or a substitute
// depending on what is running: a running sequence or stop keeps connecting or stopping on screen,
// and cleanupRequired always passes through.
TEST_F(RecoveryTest, ShownStateFollowsTheCoordinatorAsTheTableSays) {
  enum class Context { none, sequence, cancelledSequence, stopTask };
  struct Case {
    Context context;
    State reported;
    State shown;
  };
  const std::vector<Case> cases = {
      {Context::none, State::connecting, State::connecting},
      {Context::sequence, State::connecting, State::connecting},
      {Context::none, State::connected, State::connected},
      {Context::sequence, State::connected, State::connecting},  // unchanged while it runs
      {Context::sequence, State::stopping, State::connecting},
      {Context::cancelledSequence, State::stopping, State::stopping},
      {Context::none, State::stopping, State::stopping},
      {Context::stopTask, State::idle, State::stopping},
      {Context::sequence, State::idle, State::connecting},
      {Context::none, State::idle, State::idle},
      {Context::sequence, State::cleanupRequired, State::cleanupRequired},
      {Context::none, State::cleanupRequired, State::cleanupRequired},
  };
  for (const auto& c : cases) {
    auto gate = std::make_shared<FakeGate>();
    // The previous case's injected report may have left the screen out of step.
    model->connectionState = coordinator->state();
    switch (c.context) {
      case Context::none:
        break;
      case Context::sequence:
      case Context::cancelledSequence:
        // The gated admission holds the sequence mid-flight, so the injected report arrives while
        // it runs.
        service->admissionScript.then(ServiceReply<FakeNothing>::gated(gate));
        model->toggleConnection();
        settle();
        // A path change during the held admission gives the cancelled context, in which the table
        // lets stopping through.
        if (c.context == Context::cancelledSequence) pathWatcher->fire();
        break;
      case Context::stopTask:
        connect();
        tunnel->stopOp.then(FakeStep::succeed(1));
        model->toggleConnection();
        settle();
        break;
    }
    coordinator->onStateChange(c.reported);
    EXPECT_EQ(model->connectionState.value(), c.shown)
        << static_cast<int>(c.context) << " " << c.reported << " task "
        << model->hasConnectionTask() << " coordinator " << coordinator->state();
    // Let whatever runs finish before the next case.
    gate->open();
    advance(2);
    if (coordinator->state() == State::connected) {
      model->toggleConnection();
      settle();
    }
    model->connectionError = std::nullopt;
  }
}

// connectedAt comes from the wall clock at connection; connectionDuration formats as
// hours:minutes:seconds from it and falls back to 00:00:00 once connectedAt is cleared.
TEST_F(RecoveryTest, ConnectedAtIsSetOnEachConnectionAndClearedWhenDown) {
  connect();
  EXPECT_EQ(model->connectedAt.value(), wallNow);
  wallNow += std::chrono::hours(1);
  EXPECT_EQ(model->connectionDuration(wallNow), "01:00:00");
  model->toggleConnection();
  settle();
  EXPECT_FALSE(model->connectedAt.value());
  EXPECT_EQ(model->connectionDuration(wallNow), "00:00:00");
}

TEST_F(RecoveryTest, TrafficRatesFromOneSecondSamples) {
  const std::string attempt = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  // The first snapshot is taken at connection and each later one a second after the previous, so
  // the rate is the difference over one second.
  tunnel->trafficReplies = {
      OVTrafficSnapshot(attempt, 0, 0),
      // One second later: 1,543,200 bytes down (12.3456 Mbit/s), 62,500 up (0.5 Mbit/s).
      OVTrafficSnapshot(attempt, 62500, 1543200),
      std::nullopt,
  };
  connect();
  EXPECT_TRUE(model->hasTrafficTask());
  EXPECT_EQ(model->trafficText(true), "\u2014");  // one sample gives no rate yet
  advance(1);
  EXPECT_EQ(model->trafficText(true), "12.35");
  EXPECT_EQ(model->trafficText(false), "0.50");
  advance(1);
  EXPECT_EQ(model->trafficText(true), "\u2014");  // no snapshot: cleared, sampling goes on
  // One sample at connection plus one per second for two seconds gives three calls; after the
  // disconnection, 5 more seconds add none.
  EXPECT_EQ(tunnel->trafficCalls, 3);
  model->toggleConnection();
  settle();
  EXPECT_FALSE(model->hasTrafficTask());
  EXPECT_FALSE(model->trafficRates.value());
  advance(5);
  EXPECT_EQ(tunnel->trafficCalls, 3);
}

TEST_F(RecoveryTest, TransportInterruptionForQualificationNeedsAConnectedTunnel) {
  // The helper runs the call as a task to completion and returns its outcome as text, so it can be
  // called once before connecting and once after.
  auto outcome = [&] {
    auto task = start([&]() -> Async<void> { co_await model->qualificationInterruptTransport(); });
    settle();
    return outcomeOf(task);
  };
  EXPECT_EQ(outcome(), "OVFailure.unavailable");
  EXPECT_EQ(tunnel->count("qualificationInterruptTransport"), 0);
  connect();
  EXPECT_EQ(outcome(), "ok");
  EXPECT_EQ(tunnel->count("qualificationInterruptTransport"), 1);
}

// ---- Failover (automatic recovery without central allocation) ----

class FailoverTest : public RecoveryTest {
 protected:
  // These settings are made before the base SetUp, whose build() creates the model from them.
  void SetUp() override {
    arguments.automaticRecovery = true;
    arguments.centralAllocationConnections = false;
    RecoveryTest::SetUp();
  }
};

// With failover, a transient loss goes straight to admission on another server without central
// allocation. Only one recovery is allowed per start by the member, and a second loss ends with
// the exceeded message.
TEST_F(FailoverTest, OnceAfterAStartThenTheExceededMessage) {
  // Server order after the shuffle with picks of 0: kr-3, then kr-2.
  random = [](std::uint64_t) { return 0; };
  connect();
  drop(OVInterruption::transientTransport);
  EXPECT_EQ(model->connectionAttemptText.value(), "다른 서버로 자동 재연결을 준비하고 있습니다.");
  EXPECT_EQ(model->connectionState.value(), State::connecting);
  EXPECT_EQ(model->recoveryCount(), 1);
  advance(15);
  EXPECT_EQ(tunnel->count("waitForRecoveryNetwork"), 1);
  EXPECT_EQ(model->connectionState.value(), State::connected);
  // The recovery start goes to the first candidate in the server list's order.
  EXPECT_EQ(connectionCalls(), (std::vector<std::string>{"admission(kr-2)"}));
  EXPECT_EQ(model->selectedServerID.value(), "kr-2");
  EXPECT_TRUE(std::find(textsSeen.begin(), textsSeen.end(), "다른 서버로 자동 재연결 중 · 1/1") !=
              textsSeen.end());

  drop(OVInterruption::transientTransport);
  EXPECT_EQ(model->connectionError.value(),
            "자동 재연결 횟수를 초과했습니다. 네트워크를 확인한 뒤 직접 연결해주세요.");
  EXPECT_EQ(model->connectionState.value(), State::idle);
  // A start by the member allows one recovery again.
  model->toggleConnection();
  settle();
  ASSERT_EQ(model->connectionState.value(), State::connected);
  EXPECT_EQ(model->recoveryCount(), 0);
}

// A failed wait for the network ends the recovery with its own message and clears the attempt
// text. A server list with no other OpenVPN server fails at once, without creating a recovery
// task.
TEST_F(FailoverTest, NoOtherServerAndAFailedWaitHaveTheirMessages) {
  connect();
  tunnel->recoveryOp.then(FakeStep::fail(OVFailure(OVFailure::Kind::unavailable)));
  drop(OVInterruption::transientTransport);
  advance(15);
  EXPECT_EQ(model->connectionError.value(),
            "자동 재연결을 완료하지 못했습니다. 네트워크를 확인한 뒤 직접 연결해주세요.");
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_FALSE(model->hasRecoveryTask());
  EXPECT_FALSE(model->connectionAttemptText.value());

  // Only the selected server offers OpenVPN.
  AccountSession lonely = sampleAccount({"kr-1", "kr-2"});
  // The second server offers only "sstp", so apart from the selected one no candidate is left.
  lonely.member->servers[1].protocols = std::vector<std::string>{"sstp"};
  model->account = lonely;
  model->toggleConnection();
  settle();
  ASSERT_EQ(model->connectionState.value(), State::connected);
  drop(OVInterruption::transientTransport);
  EXPECT_EQ(model->connectionError.value(),
            "재연결할 다른 서버가 없습니다. 직접 다시 연결해주세요.");
  EXPECT_FALSE(model->hasRecoveryTask());
}

// Quitting during the failover's wait ends the recovery task before it reaches the network wait or
// any service call, while the lost-connection message stays.
TEST_F(FailoverTest, QuittingEndsAWaitingFailover) {
  connect();
  drop(OVInterruption::transientTransport);
  ASSERT_TRUE(model->hasRecoveryTask());
  auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
  settle();
  EXPECT_EQ(outcomeOf(stop), "ok");
  EXPECT_FALSE(model->hasRecoveryTask());
  EXPECT_EQ(model->connectionState.value(), State::idle);
  advance(60);
  EXPECT_TRUE(connectionCalls().empty());
  EXPECT_EQ(tunnel->count("waitForRecoveryNetwork"), 0);
  EXPECT_EQ(model->connectionError.value(), connectionLost);
}

// With failover on, a networkChanged loss is only marked as interrupted; no recovery task is
// started and the state stays idle.
TEST_F(FailoverTest, OnlyATransientLossIsFailedOver) {
  connect();
  drop(OVInterruption::networkChanged);
  advance(30);
  EXPECT_TRUE(model->interruptedConnection.value());
  EXPECT_FALSE(model->hasRecoveryTask());
  EXPECT_EQ(model->connectionState.value(), State::idle);
}

}  // namespace
}  // namespace tesk::testing
