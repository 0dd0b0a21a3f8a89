// Login, automatic login and device-limit revocation of the application model.

#include "AppModelHarness.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/VaultFailure.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"

namespace tesk::testing {
namespace {

// Sentence expected after the counts in a revocation summary.
constexpr const char* revocationHint = "다시 로그인하여 최신 기기 목록을 확인해주세요.";

// Test device with a registration id. `current` may be nullopt, which makes it unknown whether
// this is the current device.
RegisteredDevice device(std::int64_t id, std::optional<bool> current = false) {
  return RegisteredDevice{id, "ios", std::nullopt, current};
}

// Adds helpers to reach the device-limit state and to read the devices the model keeps from it.
class AppModelLoginTest : public AppModelTest {
 protected:
  // A login refused at the device limit with these devices.
  void refusedAtLimit(std::vector<RegisteredDevice> devices) {
    service->loginScript.then(
        ServiceReply<AccountSession>::fail(MemberFailure::deviceLimit(std::move(devices))));
    // The padded name still reaches the service, unlike the all-space name refused in the input
    // test.
    model->login(" member ", "secret", true, false);
    settle();
  }
  // Registration ids of the kept limit devices, in the model's order, for comparing whole lists.
  std::vector<std::int64_t> limitIds() const {
    std::vector<std::int64_t> ids;
    for (const auto& d : model->limitDevices.value()) ids.push_back(d.registrationId);
    return ids;
  }
};

// The selection after login is the server the login proposed, or else the first server, or none.
// Automatic selection comes back on even though the test turned it off. The stage ends at ready,
// or at empty when there are no servers.
TEST_F(AppModelLoginTest, SuccessProposesAServerAndStartsNoticesAndChecks) {
  struct Case {
    const char* name;
    AccountSession session;
    std::optional<std::string> proposed;
    MemberLoginStage stage;
  };
  const std::vector<Case> cases = {
      {"proposed by the login", sampleAccount({"kr-1", "kr-2"}, "kr-2"), "kr-2",
       MemberLoginStage::ready},
      {"first server", sampleAccount({"kr-1", "kr-2"}), "kr-1", MemberLoginStage::ready},
      {"no server", sampleAccount({}), std::nullopt, MemberLoginStage::empty},
  };
  for (const auto& c : cases) {
    // A fresh service and model per case, so calls and stages start empty.
    auto service = std::make_shared<FakeMemberService>(clock);
    // The reply takes a second, so the service's stage reports arrive while it runs.
    service->loginScript.then(ServiceReply<AccountSession>::ok(c.session, 1));
    arguments.service = service;
    build();
    model->automaticServerSelection = false;
    std::vector<MemberLoginStage> stages;
    auto watch = model->loginStage.subscribe([&](auto s) { stages.push_back(s); }, false);

    model->login("member", "secret", false, true);
    EXPECT_TRUE(model->isLoggingIn.value()) << c.name;
    // The one-second reply finishes here.
    advance(1);
    ASSERT_TRUE(model->account.value()) << c.name;
    EXPECT_EQ(model->selectedServerID.value(), c.proposed) << c.name;
    EXPECT_TRUE(model->automaticServerSelection.value()) << c.name;
    EXPECT_FALSE(model->isLoggingIn.value()) << c.name;
    EXPECT_EQ(model->loginStage.value(), c.stage) << c.name;
    // Set by the model, then reported again by the service.
    EXPECT_EQ(stages, (std::vector<MemberLoginStage>{MemberLoginStage::authenticating,
                                                     MemberLoginStage::authenticating,
                                                     MemberLoginStage::loadingDirectory, c.stage}))
        << c.name;
    // After the login come a single call storing the automatic-login setting and then a notices
    // request.
    EXPECT_EQ(service->calls, (std::vector<std::string>{
                                  "login(member)", "setAutomaticLoginEnabled(true)", "notices(0)"}))
        << c.name;
    // The session check first runs 10 s after the login: none at 9.5 s, one at 10 s.
    advance(9.5);
    EXPECT_EQ(service->count("checkSession"), 0) << c.name;
    advance(0.5);
    EXPECT_EQ(service->count("checkSession"), 1) << c.name;
    // Releasing the model and advancing lets its periodic tasks end before the next case builds
    // another.
    model.reset();
    advance(10);
  }
}

TEST_F(AppModelLoginTest, InputIsCheckedBeforeAnyTaskStarts) {
  build();
  // A name that is only spaces is refused as invalid input, synchronously, before any task starts.
  model->login("   ", "secret", true, false);
  EXPECT_EQ(model->loginError.value(),
            std::string(MemberFailure::messageFor(MemberFailure::Kind::invalidInput)));
  // An empty password gets a different, credentials message.
  model->login("member", "", true, false);
  EXPECT_EQ(model->loginError.value(), "아이디 또는 비밀번호를 확인해주세요.");
  settle();
  EXPECT_FALSE(model->isLoggingIn.value());
  EXPECT_TRUE(service->calls.empty());

  signIn();
  // While signed in, a further login is ignored: the count stays at the one from signIn.
  model->login("other", "secret", true, false);
  settle();
  EXPECT_EQ(service->count("login"), 1);
}

TEST_F(AppModelLoginTest, CancelledLoginPublishesNothingLater) {
  build();
  auto gate = std::make_shared<FakeGate>();
  // The service does not notice the cancellation and answers anyway.
  service->loginScript.then(
      ServiceReply<AccountSession>::gated(gate, sampleAccount(), nullptr, false));
  model->login("member", "secret", true, false);
  settle();
  // The cancel resets the flag and the stage at once, without waiting for the service.
  model->cancelLogin();
  EXPECT_FALSE(model->isLoggingIn.value());
  EXPECT_EQ(model->loginStage.value(), MemberLoginStage::idle);

  // The service answers after the cancel, and the answer is dropped: no account, error, selection,
  // session task or notices.
  gate->open();
  settle();
  EXPECT_FALSE(model->account.value());
  EXPECT_EQ(model->loginStage.value(), MemberLoginStage::idle);
  EXPECT_FALSE(model->loginError.value());
  EXPECT_FALSE(model->selectedServerID.value());
  EXPECT_FALSE(model->hasSessionTask());
  EXPECT_EQ(service->count("notices"), 0);
}

TEST_F(AppModelLoginTest, LateStageReportLeavesReady) {
  build();
  signIn();
  ASSERT_TRUE(service->lastProgress);
  // A stage report after the login finished does not move the stage back from ready.
  service->lastProgress(MemberLoginStage::loadingDirectory);
  settle();
  EXPECT_EQ(model->loginStage.value(), MemberLoginStage::ready);
}

// Each login failure maps to a message, a stage and whether quitting is blocked. In this table,
// noAvailableServers is the only case that gives empty, and cleanupFailed is the only one that
// blocks quitting.
TEST_F(AppModelLoginTest, FailuresSetTheirMessageStageAndQuitBlock) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string message;
    MemberLoginStage stage;
    bool blocksQuitting;
  };
  const std::vector<Case> cases = {
      {"member failure",
       std::make_exception_ptr(MemberFailure(MemberFailure::Kind::invalidCredentials)),
       std::string(MemberFailure::messageFor(MemberFailure::Kind::invalidCredentials)),
       MemberLoginStage::failed, false},
      {"no servers",
       std::make_exception_ptr(MemberFailure(MemberFailure::Kind::noAvailableServers)),
       std::string(MemberFailure::messageFor(MemberFailure::Kind::noAvailableServers)),
       MemberLoginStage::empty, false},
      {"cleanup failed", std::make_exception_ptr(OVFailure(OVFailure::Kind::cleanupFailed)),
       OVFailure(OVFailure::Kind::cleanupFailed).message(), MemberLoginStage::failed, true},
      {"vault failure", std::make_exception_ptr(VaultFailure(VaultFailure::Kind::unavailable)),
       std::string(VaultFailure::messageFor(VaultFailure::Kind::unavailable)),
       MemberLoginStage::failed, false},
      {"unknown error", std::make_exception_ptr(std::runtime_error("socket")),
       "로그인에 실패했습니다. 다시 시도해주세요.", MemberLoginStage::failed, false},
      {"invalid login reply", nullptr,
       std::string(MemberFailure::messageFor(MemberFailure::Kind::invalidResponse)),
       MemberLoginStage::failed, false},
  };
  for (const auto& c : cases) {
    // Rebuilt per case, so the quit block from the cleanup case does not carry into later cases.
    build();
    if (c.error) {
      // Built by hand with only the error set, so any exception type, including a plain
      // runtime_error, can be injected.
      ServiceReply<AccountSession> reply;
      reply.error = c.error;
      service->loginScript.then(reply);
    } else {
      AccountSession broken = sampleAccount();
      broken.member->transportPolicy = "udp";  // fails the login reply's rules
      service->loginScript.then(ServiceReply<AccountSession>::ok(broken));
    }
    model->login("member", "secret", true, false);
    settle();
    EXPECT_FALSE(model->account.value()) << c.name;
    EXPECT_FALSE(model->isLoggingIn.value()) << c.name;
    EXPECT_EQ(model->loginError.value(), c.message) << c.name;
    EXPECT_EQ(model->loginStage.value(), c.stage) << c.name;
    EXPECT_EQ(model->terminationBlocked(), c.blocksQuitting) << c.name;
  }
  // A later successful login lifts the block.
  signIn();
  EXPECT_FALSE(model->terminationBlocked());
}

// A device-limit refusal keeps the device list and the credentials so devices can be revoked.
// Cancelling drops both, but the error message stays.
TEST_F(AppModelLoginTest, DeviceLimitKeepsDevicesAndCredentialsUntilCancelled) {
  build();
  refusedAtLimit({device(1, true), device(2), device(3)});
  EXPECT_FALSE(model->account.value());
  EXPECT_EQ(model->loginStage.value(), MemberLoginStage::failed);
  EXPECT_EQ(limitIds(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(model->holdsLimitCredentials());
  EXPECT_EQ(model->loginError.value(),
            std::string(MemberFailure::messageFor(MemberFailure::Kind::deviceLimit)));

  model->cancelLogin();
  EXPECT_TRUE(model->limitDevices.value().empty());
  EXPECT_FALSE(model->holdsLimitCredentials());
  EXPECT_TRUE(model->loginError.value());  // the message stays
}

TEST_F(AppModelLoginTest, RevocationStopsAtTheFirstFailureWithItsSummary) {
  build();
  refusedAtLimit({device(1, true), device(2), device(3), device(4)});
  // The first revocation succeeds and the second fails.
  service->revokeScript.then({}).then(
      ServiceReply<FakeNothing>::fail(MemberFailure(MemberFailure::Kind::invalidResponse)));
  model->revokeSelectedDevices({4, 2, 3}, true);
  // Both flags are set synchronously, before any revocation runs.
  EXPECT_TRUE(model->isLoggingIn.value());
  EXPECT_TRUE(model->isRevokingDevice.value());
  settle();
  // Revoked in the order of the list: 2 succeeded, 3 failed, 4 was not tried.
  EXPECT_EQ(service->calls.back(), "revokeDevice(3)");
  EXPECT_EQ(service->count("revokeDevice"), 2);
  // Device 2 is gone and 3 and 4 are kept. The credentials are dropped after the failure, so
  // revoking again needs a new login.
  EXPECT_EQ(limitIds(), (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_FALSE(model->holdsLimitCredentials());
  EXPECT_EQ(model->loginError.value(),
            std::string("삭제 완료 1대 · 삭제 실패 1대. ") + revocationHint);
  EXPECT_FALSE(model->isLoggingIn.value());
  EXPECT_FALSE(model->isRevokingDevice.value());
}

// While devices remain, the credentials are kept and no error is shown; removing the last device
// drops the credentials, still without an error.
TEST_F(AppModelLoginTest, RevocationThatEmptiesTheListDropsTheCredentials) {
  build();
  refusedAtLimit({device(2), device(3)});
  model->revokeSelectedDevice(2, true);
  settle();
  EXPECT_EQ(limitIds(), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(model->holdsLimitCredentials());
  EXPECT_FALSE(model->loginError.value());
  model->revokeSelectedDevice(3, true);
  settle();
  EXPECT_TRUE(model->limitDevices.value().empty());
  EXPECT_FALSE(model->holdsLimitCredentials());
  EXPECT_FALSE(model->loginError.value());
}

TEST_F(AppModelLoginTest, RevocationRefusalsChangeNothing) {
  build();
  // Device 3 has an unknown current flag and device 0 has registration id 0, so each case below
  // meets a different refusal rule.
  refusedAtLimit({device(1, true), device(2), device(3, std::nullopt), device(0)});
  const auto before = model->limitDevices.value();
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"not confirmed", {2}, false},  {"empty list", {}, true},
      {"duplicate id", {2, 2}, true}, {"current device", {1}, true},
      {"current unknown", {3}, true}, {"registration 0", {0}, true},
      {"not in the list", {9}, true}, {"one bad among good", {2, 9}, true},
  };
  // Any single bad id refuses the whole request, so "one bad among good" makes no call for 2
  // either.
  for (const auto& c : cases) {
    model->revokeSelectedDevices(c.ids, c.confirmed);
    settle();
    EXPECT_FALSE(model->isRevokingDevice.value()) << c.name;
    EXPECT_EQ(model->limitDevices.value(), before) << c.name;
  }
  EXPECT_EQ(service->count("revokeDevice"), 0);
  EXPECT_TRUE(model->holdsLimitCredentials());

  // Without kept credentials (after a cancel) a valid choice is refused too.
  model->cancelLogin();
  refusedAtLimit({device(2)});
  // After this cancel the credentials are gone, so a valid, confirmed id is refused too.
  model->cancelLogin();
  model->revokeSelectedDevice(2, true);
  settle();
  EXPECT_EQ(service->count("revokeDevice"), 0);
}

TEST_F(AppModelLoginTest, AutomaticLoginRunsOncePerModel) {
  build();
  // First attempt: nothing stored.
  runAsync(io, [&]() -> Async<void> { co_await model->tryAutomaticLogin(); });
  EXPECT_TRUE(model->automaticLoginAttempted());
  EXPECT_FALSE(model->isLoggingIn.value());
  service->automaticLoginScript.fallback =
      ServiceReply<std::optional<MemberCredentials>>::ok(MemberCredentials{"member", "secret"});
  // The second try on the same model does not ask the service again, though credentials are now
  // available.
  runAsync(io, [&]() -> Async<void> { co_await model->tryAutomaticLogin(); });
  settle();
  EXPECT_EQ(service->count("automaticLogin"), 1);
  EXPECT_FALSE(model->account.value());

  // A fresh model signs in with the stored credentials, remembering and consenting.
  build();
  // A new model makes its own attempt and signs in with the stored credentials, asking to remember
  // them.
  runAsync(io, [&]() -> Async<void> { co_await model->tryAutomaticLogin(); });
  settle();
  ASSERT_TRUE(model->account.value());
  EXPECT_EQ(service->count("login(member,remember)"), 1);
  EXPECT_EQ(service->count("setAutomaticLoginEnabled(true)"), 1);
}

TEST_F(AppModelLoginTest, AutomaticLoginStorageWarnings) {
  // Reading the stored credentials fails: the member stays on the login screen.
  build();
  service->automaticLoginScript.then(ServiceReply<std::optional<MemberCredentials>>::fail(
      VaultFailure(VaultFailure::Kind::unavailable)));
  // A storage read failure sets a warning and leaves no login running.
  runAsync(io, [&]() -> Async<void> { co_await model->tryAutomaticLogin(); });
  EXPECT_EQ(model->loginStorageWarning.value(),
            "자동 로그인 정보를 읽지 못했습니다. 직접 로그인해주세요.");
  EXPECT_FALSE(model->isLoggingIn.value());

  // Storing the consent fails: still signed in, with the other warning.
  service->automaticLoginEnabledScript.then(
      ServiceReply<FakeNothing>::fail(VaultFailure(VaultFailure::Kind::unavailable)));
  // This login's storage warning is cleared at the start, then set again when storing the setting
  // fails.
  model->login("member", "secret", true, true);
  EXPECT_FALSE(model->loginStorageWarning.value());  // cleared at the start
  settle();
  EXPECT_TRUE(model->account.value());
  EXPECT_EQ(model->loginStorageWarning.value(),
            "로그인했지만 자동 로그인 설정을 저장하지 못했습니다.");
}

TEST_F(AppModelLoginTest, AutomaticLoginNeedsALoginProvider) {
  // A service that is not a FakeMemberService: the model makes no automatic login, reports neither
  // trial nor OV support, and has no saved login.
  arguments.service = std::make_shared<FakeAppService>(clock);
  build();
  runAsync(io, [&]() -> Async<void> { co_await model->tryAutomaticLogin(); });
  EXPECT_FALSE(model->automaticLoginAttempted());
  EXPECT_FALSE(model->isMemberTrial());
  EXPECT_FALSE(model->supportsOVConnection());
  auto saved = runAsync(io, [&]() -> Async<std::optional<MemberCredentials>> {
    co_return co_await model->savedLogin();
  });
  EXPECT_FALSE(saved);
}

TEST_F(AppModelLoginTest, ModelReleasedMidLoginPublishesNothingAndLeaksNothing) {
  build();
  auto gate = std::make_shared<FakeGate>();
  service->loginScript.then(
      ServiceReply<AccountSession>::gated(gate, sampleAccount(), nullptr, false));
  model->login("member", "secret", true, false);
  settle();
  std::weak_ptr<AppModel> weak = model;
  model.reset();
  // The model is released at once, so its pending login task does not keep it alive.
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(service->lastProgress);
  service->lastProgress(MemberLoginStage::loadingDirectory);  // a report after the release
  gate->open();
  settle();
  // Neither the late progress report nor the late reply starts notices or session checks.
  EXPECT_EQ(service->count("notices"), 0);
  EXPECT_EQ(service->count("checkSession"), 0);
}

}  // namespace
}  // namespace tesk::testing
