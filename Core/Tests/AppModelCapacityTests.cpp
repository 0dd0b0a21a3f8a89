// The capacity-aware and the plain per-server connection sequences.

#include "AppModelHarness.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"

namespace tesk::testing {
namespace {

using Reply = ServiceReply<FakeNothing>;
using State = OVConnectionCoordinator::State;

// One run of the connection sequence with scripted admission replies and the admission calls,
// final state and error it must end with.
struct SequenceCase {
  const char* name;
  std::vector<Reply> admissions;  // then every admission succeeds
  std::vector<std::string> calls;
  State final;
  std::optional<std::string> error;
};

// Runs each case on a freshly built model and a fresh fake service, then tears down so the next
// case starts idle.
class SequenceTest : public AppModelTest {
 protected:
  void run(const std::vector<SequenceCase>& cases) {
    for (const auto& c : cases) {
      auto service = std::make_shared<FakeMemberService>(clock);
      AccountSession account = sampleAccount({"kr-1", "kr-2", "kr-3"});
      // Limiting the first server to "sstp" is what makes it not eligible; the expected result is
      // no admission call and the attempts-exhausted error.
      if (std::string(c.name).find("not eligible") != std::string::npos)
        account.member->servers[0].protocols = std::vector<std::string>{"sstp"};
      service->loginScript.fallback = ServiceReply<AccountSession>::ok(account);
      for (const auto& reply : c.admissions) service->admissionScript.then(reply);
      arguments.service = service;
      this->service = service;
      random = [](std::uint64_t) { return 0; };  // always the first remaining server
      build();
      signIn();
      texts.clear();
      auto watch = model->connectionAttemptText.subscribe(
          [this](const auto& text) {
            if (text) texts.push_back(*text);
          },
          false);
      model->toggleConnection();
      settle();
      std::vector<std::string> calls;
      // Keeps only admission calls, matched by prefix, so login and other service calls do not
      // affect the comparison.
      for (const auto& call : service->calls) {
        if (call.rfind("admission", 0) == 0) calls.push_back(call);
      }
      EXPECT_EQ(calls, c.calls) << c.name;
      EXPECT_EQ(model->connectionState.value(), c.final) << c.name;
      EXPECT_EQ(model->connectionError.value(), c.error) << c.name;
      // A connected case must end on the server its last admission call named.
      if (c.final == State::connected) {
        EXPECT_EQ("admission(" + *model->selectedServerID.value() + ")", c.calls.back()) << c.name;
      }
      // Only the last case's texts survive, and they are what the tests compare after run().
      lastTexts = texts;
      watch.reset();
      model.reset();
      // A fresh stop script keeps a stop failure queued by a test from affecting this teardown.
      tunnel->stopOp = FakeOperation{};
      if (coordinator->state() != State::idle) {
        auto stop = start([this]() -> Async<void> { co_await coordinator->disconnect(); });
        settle();
      }
      // Moves the test clock on by 30 so timers left by this case have run before the next one is
      // built.
      advance(30);
    }
  }

  std::vector<std::string> texts;
  std::vector<std::string> lastTexts;
};

Reply fails(OVFailure failure) {
  return Reply::fail(failure);
}

TEST_F(SequenceTest, CapacityAwareServersFollowThePolicy) {
  arguments.centralAllocationConnections = false;
  const auto full = OVFailure(OVFailure::Kind::serverCapacityFull);
  const auto transient = OVFailure::transientTransport(1004);
  const auto other = OVFailure(OVFailure::Kind::invalidMaterial);
  // With three servers, a capacity-full reply moves on to the next server, while any other first
  // failure ends at once; after a full, one transient failure is still retried, but a second
  // transient or a non-transient failure ends the sequence.
  run({
      {"selected first", {}, {"admission(kr-1)"}, State::connected, std::nullopt},
      {"selected not eligible",
       {},
       {},
       State::idle,
       OVFailure(OVFailure::Kind::connectionAttemptsExhausted).message()},
      {"transient before capacity full",
       {fails(transient)},
       {"admission(kr-1)"},
       State::idle,
       transient.message()},
      {"full, then one transient retried",
       {fails(full), fails(transient)},
       {"admission(kr-1)", "admission(kr-2)", "admission(kr-3)"},
       State::connected,
       std::nullopt},
      {"full, then two ordinary failures",
       {fails(full), fails(transient), fails(transient)},
       {"admission(kr-1)", "admission(kr-2)", "admission(kr-3)"},
       State::idle,
       transient.message()},
      {"full, then a failure that is not transient",
       {fails(full), fails(other)},
       {"admission(kr-1)", "admission(kr-2)"},
       State::idle,
       other.message()},
  });
  // These texts come from the last case, which made two admission calls before stopping.
  EXPECT_EQ(lastTexts, (std::vector<std::string>{"서버 연결 시도 1/5", "서버 연결 시도 2/5"}));
}

TEST_F(SequenceTest, PlainSequenceMovesOnOnlyAfterATransientTransportFailure) {
  arguments.centralAllocationConnections = false;
  arguments.capacityAwareConnections = false;
  arguments.allowInitialFailover = true;
  const auto transient = OVFailure::transientTransport(1005);
  const auto timedOut = OVFailure(OVFailure::Kind::connectionAttemptTimedOut);
  // Without capacity awareness, only a transient transport failure moves to the next server; any
  // other failure stops after one admission.
  run({
      {"transient, then the second",
       {fails(transient)},
       {"admission(kr-1)", "admission(kr-2)"},
       State::connected,
       std::nullopt},
      {"another failure ends at once",
       {fails(timedOut)},
       {"admission(kr-1)"},
       State::idle,
       timedOut.message()},
      {"transient on the last",
       {fails(transient), fails(transient), fails(transient)},
       {"admission(kr-1)", "admission(kr-2)", "admission(kr-3)"},
       State::idle,
       transient.message()},
  });
  // From the last case: all three servers were tried, so three texts, each counted out of 3.
  EXPECT_EQ(lastTexts, (std::vector<std::string>{"서버 연결 시도 1/3", "서버 연결 시도 2/3",
                                                 "서버 연결 시도 3/3"}));
}

// Runs both sequences with the same scripted tunnel: the start fails transiently and the cleanup
// stop fails too.
TEST_F(SequenceTest, ATunnelLeftNeedingCleanupEndsEitherSequence) {
  for (bool capacityAware : {true, false}) {
    arguments.centralAllocationConnections = false;
    arguments.capacityAwareConnections = capacityAware;
    arguments.allowInitialFailover = true;
    // Admission succeeds for kr-1, but the tunnel start then fails transiently; because the stop
    // also fails, the sequence must end in cleanupRequired without trying kr-2.
    tunnel->startOp.then(FakeStep::fail(OVFailure::transientTransport(1004)));
    tunnel->stopOp.then(FakeStep::fail(OVFailure(OVFailure::Kind::unavailable)));
    run({{capacityAware ? "capacity-aware" : "plain",
          {},
          {"admission(kr-1)"},
          State::cleanupRequired,
          OVFailure(OVFailure::Kind::cleanupFailed).message()}});
  }
}

}  // namespace
}  // namespace tesk::testing
