// Activation of the tunnel service: identity checks, one outstanding request shared by callers,
// the 120-second wait, stale callbacks and the replacement rule.
#include <gtest/gtest.h>

#include "ScriptedSystemParts.hpp"
#include "TeskMac/system/DirectSystemExtension.hpp"
#include "TeskPlatform/install/ServiceAdmissionFailure.hpp"
#include "TeskPlatform/install/ServiceDisabledFailure.hpp"
#include "TeskPlatform/install/ServiceManagerUnresponsiveFailure.hpp"
#include "TeskPlatform/install/ServiceNotRunningFailure.hpp"
#include "Testing/VirtualTimeHarness.hpp"

namespace tesk::testing {
namespace {

using platform::ReplacementAction;
using platform::SystemExtensionResult;
using State = DirectSystemExtension::State;

// The folder is passed both as the identity's install folder and as the folder the extension
// expects. The first test shows the match is exact: a subfolder of it, or the same path with a
// trailing slash, is refused.
constexpr const char* kFolder = "/opt/teskvpn";

class DirectSystemExtensionTest : public VirtualTimeHarness, public ::testing::Test {
 protected:
  // The default identity is the one the other tests need to get past the identity check. Each call
  // builds a new extension over the fixture's current installer, so requests pile up in that
  // installer across calls unless a test clears or replaces it.
  std::shared_ptr<DirectSystemExtension> make(MacAppIdentity identity = {
                                                  MacAppIdentity::containerID, kFolder}) {
    return DirectSystemExtension::make(
        {io.get_executor(), &clock, installer, std::move(identity), kFolder});
  }
  // The call only runs as the io context is drained, so the test decides when it advances by
  // calling settle or finish, and reads the result with outcomeOf.
  TaskHandle<void> activate(std::shared_ptr<DirectSystemExtension> e) {
    return spawn(io.get_executor(), [e]() -> Async<void> { co_await e->ensureActivated(); });
  }
  // Runs one activation to its end and returns its outcome as text, such as "ok" or a failure's
  // name, for single-step checks.
  std::string ensure(std::shared_ptr<DirectSystemExtension> e) {
    return outcome([e]() -> Async<void> { co_await e->ensureActivated(); });
  }
  // Runs until the waiting call has looked at the state again.
  void settle() {
    drain(io);
    // Advancing exactly one poll interval wakes a call that is waiting on approval so it reads the
    // state again. The first drain lets a just-spawned call send its request, and the second drain
    // runs whatever the advance woke.
    clock.advance(DirectSystemExtension::pollSeconds);
    drain(io);
  }

  // Records each request with its kind and identifier. Tests answer requests by their index, so
  // the index order matches the order the requests were made.
  std::shared_ptr<ScriptedInstaller> installer =
      std::make_shared<ScriptedInstaller>(io.get_executor());
};

TEST_F(DirectSystemExtensionTest, TheApplicationMustBeItselfAndRunFromItsFolder) {
  // A foreign folder, a subfolder, a trailing slash, an empty folder, another bundle identifier
  // and an empty identifier are all refused in the same way.
  const std::vector<MacAppIdentity> wrong = {
      {MacAppIdentity::containerID, "/home/user/Downloads"},
      {MacAppIdentity::containerID, "/opt/teskvpn/sub"},
      {MacAppIdentity::containerID, "/opt/teskvpn/"},
      {MacAppIdentity::containerID, ""},
      {"org.example.other", kFolder},
      {"", kFolder},
  };
  for (const auto& identity : wrong) {
    SCOPED_TRACE(identity.bundleIdentifier + " in " + identity.installFolder);
    EXPECT_EQ(ensure(make(identity)), "OVFailure.unsupportedEngine");
  }
  // The identity is checked before anything is asked of the system, so no refused identity ever
  // reaches the installer.
  EXPECT_TRUE(installer->requests.empty());
}

TEST_F(DirectSystemExtensionTest, ApprovalWithinTheWaitCompletesTheActivation) {
  auto extension = make();
  auto call = activate(extension);
  settle();
  ASSERT_EQ(installer->requests.size(), 1u);
  EXPECT_EQ(installer->requests[0].kind, "activate");
  EXPECT_EQ(installer->requests[0].identifier, "brenn.teskvpn.macos.zozorazudi.PacketTunnel");
  installer->approve(0);
  settle();
  // Approval alone does not end the wait. The call keeps waiting and the state reads
  // approvalRequired.
  EXPECT_EQ(extension->state(), State::approvalRequired);
  // Sixty seconds is still inside the 120-second wait, so the later completion still reaches this
  // call.
  clock.advance(60);
  installer->finish(0, SystemExtensionResult::completed);
  finish(call);
  EXPECT_EQ(outcomeOf(call), "ok");
  EXPECT_EQ(extension->state(), State::ready);

  // Ready for the life of the process: checks only, no request, unless cancelled.
  EXPECT_EQ(ensure(extension), "ok");
  // Once ready, a new call only checks the state and makes no second request.
  EXPECT_EQ(installer->requests.size(), 1u);
  auto cancelled = spawn(io.get_executor(),
                         [extension]() -> Async<void> { co_await extension->ensureActivated(); });
  // Cancelling before the call has run gives Cancellation, even though the extension is already
  // ready.
  cancelled.cancel();
  finish(cancelled);
  EXPECT_EQ(outcomeOf(cancelled), "Cancellation");
}

TEST_F(DirectSystemExtensionTest, NoOutcomeWithinTheWaitFailsAndTheNextCallWaitsForTheSameRequest) {
  auto extension = make();
  auto first = activate(extension);
  settle();
  installer->approve(0);
  const double before = clock.now();
  finish(first);
  EXPECT_EQ(outcomeOf(first), "OVFailure.unavailable");
  // The wait ends about 120 virtual seconds after it began (within 0.2). The state stays
  // approvalRequired, so the request is still seen as pending.
  EXPECT_NEAR(clock.now() - before, 120, 0.2);
  EXPECT_EQ(extension->state(), State::approvalRequired);

  auto second = activate(extension);
  settle();
  // The second call makes no new request and waits on the first request, whose completion ends it
  // with "ok".
  EXPECT_EQ(installer->requests.size(), 1u);
  installer->finish(0, SystemExtensionResult::completed);
  finish(second);
  EXPECT_EQ(outcomeOf(second), "ok");
}

TEST_F(DirectSystemExtensionTest, FailureOrCompletionAfterRestartEndsTheWaitAndTheNextCallRetries) {
  struct Case {
    const char* name;
    std::function<void(ScriptedInstaller&)> answer;
  };
  // A completion that needs a reboot and an outright failure both end the wait as unavailable and
  // leave the state failed. Unlike the timeout case, the next call then makes a new request.
  const std::vector<Case> cases = {
      {"after a restart",
       [](ScriptedInstaller& i) { i.finish(0, SystemExtensionResult::willCompleteAfterReboot); }},
      {"failed",
       [](ScriptedInstaller& i) { i.fail(0, PlatformError("OSSystemExtensionErrorDomain", 13)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The installer is shared across cases, so it is cleared here to make the retry's request land
    // at index 1.
    installer->requests.clear();
    auto extension = make();
    auto call = activate(extension);
    settle();
    c.answer(*installer);
    finish(call);
    EXPECT_EQ(outcomeOf(call), "OVFailure.unavailable");
    EXPECT_EQ(extension->state(), State::failed);
    auto retry = activate(extension);
    settle();
    EXPECT_EQ(installer->requests.size(), 2u);
    installer->finish(1, SystemExtensionResult::completed);
    finish(retry);
    EXPECT_EQ(outcomeOf(retry), "ok");
  }
}

// Failures the member can act on are said in words instead of the generic failure: the service
// still refuses this session after its installation admitted the member (log in again), or an
// administrator turned the service off here (ask them). Any other failure of a later request is
// the generic one again.
TEST_F(DirectSystemExtensionTest, FailuresTheMemberCanActOnSayWhatToDo) {
  struct Case {
    const char* name;
    std::int64_t code;
    std::string text;
    const char* hint;  // what the text must tell the member
  };
  // Each of these codes maps to its own text, and the hint checks that the text tells the member
  // what to do.
  const std::vector<Case> cases = {
      {"admission refused", platform::admissionRefusedCode, platform::ServiceAdmissionFailure::text,
       "로그아웃한 뒤 다시 로그인"},
      {"service masked", platform::serviceDisabledCode, platform::ServiceDisabledFailure::text,
       "이 컴퓨터의 관리자에게"},
      {"systemd does not answer", platform::serviceManagerUnresponsiveCode,
       platform::ServiceManagerUnresponsiveFailure::text, "컴퓨터를 다시 시작한 뒤"},
      {"the service does not listen", platform::serviceNotRunningCode,
       platform::ServiceNotRunningFailure::text, "실행되고 있지 않아"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a new installer so its first request is at index 0. make comes after this
    // line so the new extension is built over this installer.
    installer = std::make_shared<ScriptedInstaller>(io.get_executor());
    auto extension = make();
    auto call = activate(extension);
    settle();
    installer->fail(0, PlatformError(platform::systemExtensionErrorDomain, c.code));
    finish(call);
    try {
      // The error is rethrown to check its type. Any error that is not a UserFacingError fails the
      // case and reports its outcome.
      std::rethrow_exception(call.error());
    } catch (const UserFacingError& failure) {
      EXPECT_EQ(failure.message(), c.text);
      EXPECT_NE(failure.message().find(c.hint), std::string::npos);
    } catch (...) {
      ADD_FAILURE() << outcomeOf(call);
    }
    auto retry = activate(extension);
    settle();
    ASSERT_EQ(installer->requests.size(), 2u);
    // On the retry, code 13 is not one of the listed codes, so the message falls back to the
    // generic unavailable failure.
    installer->fail(1, PlatformError(platform::systemExtensionErrorDomain, 13));
    finish(retry);
    EXPECT_EQ(outcomeOf(retry), "OVFailure.unavailable");
  }
}

TEST_F(DirectSystemExtensionTest, ConcurrentCallersShareOneRequestAndStaleCallbacksAreIgnored) {
  auto extension = make();
  auto a = activate(extension);
  auto b = activate(extension);
  // Both callers started before anything ran, yet they share a single request and both receive its
  // failure.
  settle();
  EXPECT_EQ(installer->requests.size(), 1u);
  installer->fail(0, PlatformError("OSSystemExtensionErrorDomain", 1));
  finish(a);
  finish(b);
  EXPECT_EQ(outcomeOf(a), "OVFailure.unavailable");
  EXPECT_EQ(outcomeOf(b), "OVFailure.unavailable");

  auto c = activate(extension);
  settle();
  ASSERT_EQ(installer->requests.size(), 2u);
  // Request 0 has already failed and been replaced by request 1. Its late completion leaves the
  // state at activating instead of ready.
  installer->finish(0, SystemExtensionResult::completed);  // the earlier request: ignored
  settle();
  EXPECT_EQ(extension->state(), State::activating);
  installer->approve(1);
  installer->finish(1, SystemExtensionResult::completed);
  finish(c);
  EXPECT_EQ(outcomeOf(c), "ok");
}

TEST_F(DirectSystemExtensionTest, ReplacementIsAllowedForTheSameServiceAtAnEqualOrNewerVersion) {
  const std::string id = MacAppIdentity::providerID;
  struct Case {
    platform::ServiceBundleInfo existing, replacement;
    ReplacementAction expected;
  };
  // Versions are compared part by part as numbers: 1.9 is older than 1.10, 2 is older than 10, 1.2
  // is older than 1.2.1, and 1.02 equals 1.2, so it is replaced. If either bundle has a different
  // identifier, the replacement is cancelled whatever the versions are.
  const std::vector<Case> cases = {
      {{id, "1.2.0"}, {id, "1.2.0"}, ReplacementAction::replace},
      {{id, "1.9"}, {id, "1.10"}, ReplacementAction::replace},
      {{id, "1.10"}, {id, "1.9"}, ReplacementAction::cancel},
      {{id, "2"}, {id, "10"}, ReplacementAction::replace},
      {{id, "1.2"}, {id, "1.2.1"}, ReplacementAction::replace},
      {{id, "1.2.1"}, {id, "1.2"}, ReplacementAction::cancel},
      {{id, "1.02"}, {id, "1.2"}, ReplacementAction::replace},
      {{"org.example.Other", "1"}, {id, "2"}, ReplacementAction::cancel},
      {{id, "1"}, {"org.example.Other", "2"}, ReplacementAction::cancel},
      {{"org.example.Other", "1"}, {"org.example.Other", "2"}, ReplacementAction::cancel},
  };
  auto extension = make();
  auto call = activate(extension);
  settle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing.version + " -> " + c.replacement.version);
    // Each question is answered straight away while request 0 is still outstanding, so every case
    // is asked of the same pending request.
    EXPECT_EQ(installer->askReplacement(0, c.existing, c.replacement), c.expected);
  }
  EXPECT_EQ(extension->state(), State::activating);  // answering changes nothing
  installer->finish(0, SystemExtensionResult::completed);
  // Finishing the request lets the spawned call end, so it does not outlive the test.
  finish(call);
}

}  // namespace
}  // namespace tesk::testing
