// What a refused quit leaves running, and quitting while a logout waits for the service.

#include <asio/post.hpp>

#include "AppModelHarness.hpp"
#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "Testing/FakeMemberTransport.hpp"
#include "Testing/InMemorySecretStore.hpp"
#include "Testing/MemberServiceFixtures.hpp"

namespace tesk::testing {
namespace {

constexpr const char* forcedLogout =
    "기기 관리 또는 이용 권한 변경으로 로그아웃되었습니다. 다시 로그인해주세요.";

using RefusedQuitTest = AppModelTest;

// However the quit or the uninstall was refused, the member who stays signed in is still
// checked: a revoked device ends access at the next cycle.
TEST_F(RefusedQuitTest, AMemberLeftSignedInIsStillChecked) {
  struct Case {
    const char* name;
    bool stopFails;
  };
  for (const Case c : {Case{"the tunnel stop refused", true},
                       Case{"a later step of the quit or uninstall refused", false}}) {
    auto service = std::make_shared<FakeMemberService>(clock);
    arguments.service = service;
    this->service = service;
    build();
    signIn();
    connectTunnel();
    if (c.stopFails) tunnel->stopOp.then(FakeStep::fail(OVFailure(OVFailure::Kind::unavailable)));
    auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
    settle();
    ASSERT_EQ(outcomeOf(stop), c.stopFails ? "OVFailure.cleanupFailed" : "ok") << c.name;
    // The front end's own step after the model's stop failed: it hands the model back its run.
    if (!c.stopFails) model->resumeAfterRefusedTermination();
    ASSERT_TRUE(model->account.value()) << c.name;
    EXPECT_TRUE(model->hasSessionTask()) << c.name;

    service->checkScript.then(ServiceReply<bool>::ok(false));
    advance(10);
    EXPECT_EQ(service->count("checkSession"), 1) << c.name;
    EXPECT_FALSE(model->account.value()) << c.name;
    EXPECT_EQ(model->loginError.value(), forcedLogout) << c.name;
    EXPECT_FALSE(model->hasSessionTask()) << c.name;

    // Asked again (the uninstall and the quit guard may both report one refusal): one check.
    model->resumeAfterRefusedTermination();
    EXPECT_FALSE(model->hasSessionTask()) << c.name;
    model.reset();
    advance(10);
  }
}

TEST_F(RefusedQuitTest, ResumingKeepsARunningCheckAndLeavesALogoutAlone) {
  build();
  signIn();
  advance(5);
  model->resumeAfterRefusedTermination();  // checks run already: the cycle is not restarted
  service->checkScript.then(ServiceReply<bool>::ok(true));
  advance(5);
  EXPECT_EQ(service->count("checkSession"), 1);

  auto gate = std::make_shared<FakeGate>();
  service->clearSavedLoginScript.then(ServiceReply<FakeNothing>::gated(gate));
  model->logout();
  settle();
  model->resumeAfterRefusedTermination();
  advance(30);
  EXPECT_EQ(service->count("checkSession"), 1);
  gate->open();
  settle();
  EXPECT_FALSE(model->account.value());
}

TEST_F(RefusedQuitTest, ABlockedQuitLeavesNoLoginWaitingForEver) {
  build();
  blockTerminationByAFailedLogin();
  auto gate = std::make_shared<FakeGate>();
  service->loginScript.then(ServiceReply<AccountSession>::gated(gate, sampleAccount()));
  model->login("member", "secret", true, false);
  settle();
  ASSERT_TRUE(model->isLoggingIn.value());

  auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
  settle();
  EXPECT_EQ(outcomeOf(stop), "OVFailure.cleanupFailed");
  EXPECT_FALSE(model->isLoggingIn.value());
  EXPECT_EQ(model->loginStage.value(), MemberLoginStage::idle);
  EXPECT_FALSE(model->account.value());
  EXPECT_FALSE(model->hasSessionTask());  // nobody to check

  // The login form works again; the signed-in member is checked as usual.
  model->login("member", "secret", true, false);
  settle();
  ASSERT_TRUE(model->account.value());
  EXPECT_FALSE(model->terminationBlocked());
  advance(10);
  EXPECT_EQ(service->count("checkSession"), 1);
  gate->open();
  settle();
}

// The real member service over a scripted transport and an in-memory keyring.
class LogoutThenQuitTest : public AppModelTest {
 protected:
  static constexpr const char* kService = "test.member";

  std::shared_ptr<OVMemberService> makeService() {
    auto vault =
        std::make_shared<CredentialVault>(store, std::string(kService), AppleClientPlatform::macOS);
    return OVMemberService::make({}, transport, vault, AppleClientPlatform::macOS,
                                 OVTrustPolicy::centralHTTPS,
                                 AppleOVCapabilities::registrationNodeIDs(), notices, clock);
  }

  // Runs the main thread, where the keyring's answers arrive from its own thread, until `done`
  // holds; virtual time stands still.
  void runUntil(const std::function<bool()>& done) {
    runIOUntil(io, done, std::chrono::seconds(10));
  }

  std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
  std::shared_ptr<FakeMemberTransport> transport = std::make_shared<FakeMemberTransport>();
  std::shared_ptr<member::CannedNotices> notices = std::make_shared<member::CannedNotices>();
};

TEST_F(LogoutThenQuitTest, AnUnansweredDeviceLogoutStillForgetsTheLogin) {
  transport->script("device-login", FakeMemberTransport::json(200, member::loginReply(41)));
  transport->script("server-directory", FakeMemberTransport::json(200, member::directory()));
  transport->script("account-profile", FakeMemberTransport::json(200, member::profile()));
  transport->script("device-logout", FakeMemberTransport::json(200, "{}"));
  arguments.service = makeService();
  build();
  model->login("member", "s3cret-Pa55word", true, true);
  runUntil([&] {
    return model->account.value() &&
           store->get(kService, "automatic-login-consent") == std::string(1, '\x01');
  });
  ASSERT_TRUE(store->get(kService, "saved-login"));

  // Offline: the request hangs until its own time-out, longer than quitting waits.
  const TransportGate hanging = transport->holdNext("device-logout");
  model->logout();
  auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
  runUntil([&] { return hanging.reached(); });
  EXPECT_EQ(outcomeOf(stop), "running");  // the quit waits for the logout
  advance(AppModel::logoutWaitBeforeQuit);
  EXPECT_EQ(outcomeOf(stop), "ok");
  // The process ends here: nothing of the login may be left for the next launch.
  EXPECT_FALSE(store->get(kService, "saved-login"));
  EXPECT_EQ(store->get(kService, "automatic-login-consent"), std::string(1, '\0'));

  auto previous = std::exchange(model, nullptr);
  arguments.service = makeService();
  build();
  transport->clearRecords();
  auto automatic = start([&]() -> Async<void> { co_await model->tryAutomaticLogin(); });
  runUntil([&] { return automatic.done(); });
  settle();
  EXPECT_FALSE(model->account.value());
  EXPECT_FALSE(model->isLoggingIn.value());
  EXPECT_TRUE(transport->requestsTo("device-login").empty());

  previous.reset();
  hanging.open();
  settle();
}

}  // namespace
}  // namespace tesk::testing
