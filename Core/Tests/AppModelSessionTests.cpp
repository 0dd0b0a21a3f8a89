// Session checks, the end of access, notices, logout, quitting and the model's release.

#include <algorithm>
#include <optional>

#include "AppModelHarness.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPlatform/http/HttpError.hpp"

namespace tesk::testing {
namespace {

// Set as loginError whenever a session check ends access.
constexpr const char* forcedLogout =
    "기기 관리 또는 이용 권한 변경으로 로그아웃되었습니다. 다시 로그인해주세요.";
// Set as logoutError when ending access cannot stop the tunnel or discard the session; the next
// check cycle retries.
constexpr const char* accessEndStopFailed =
    "이용 권한이 변경됐지만 VPN 종료를 확인하지 못했습니다. 종료를 다시 시도해주세요.";
// Set as logoutError when either the stop or the service logout fails.
constexpr const char* logoutFailed =
    "VPN 종료 또는 로그아웃 처리를 완료하지 못했습니다. 다시 시도해주세요.";
// Expected after termination when a tunnel that came up later drops by itself.
constexpr const char* connectionLost =
    "VPN 연결이 중단되었습니다. 연결 상태를 확인하고 다시 시도해주세요.";

// Builds one page from ids in order; duplicates are kept, which the paging test relies on.
NoticePage page(std::vector<std::string> ids, bool hasMore) {
  NoticePage result;
  for (const auto& id : ids) result.items.push_back(sampleNotice(id));
  result.hasMore = hasMore;
  return result;
}

// Returns the ids of the notices currently published, in their shown order.
std::vector<std::string> noticeIds(const AppModel& model) {
  std::vector<std::string> ids;
  for (const auto& notice : model.notices.value()) ids.push_back(notice.id);
  return ids;
}

using SessionCheckTest = AppModelTest;

// A false answer from the check stops the tunnel once and discards the session. The stop is shown
// as stopping but not reported as a lost connection, and no check runs after the session task
// ends.
TEST_F(SessionCheckTest, FalseEndsAccessWithOneStopAndNoLostConnectionMessage) {
  build();
  signIn();
  connectTunnel();
  shownStates.clear();
  service->checkScript.then(ServiceReply<bool>::ok(false));
  // Advancing 10 s reaches the first check; the following tests use each extra 10 s as one more
  // cycle.
  advance(10);

  EXPECT_EQ(tunnel->count("stop"), 1);
  EXPECT_EQ(service->count("discardRevokedSession"), 1);
  EXPECT_FALSE(model->account.value());
  EXPECT_FALSE(model->accessRevoked.value());  // cleared with the session
  EXPECT_EQ(model->loginError.value(), forcedLogout);
  EXPECT_FALSE(model->connectionError.value());
  EXPECT_FALSE(model->logoutError.value());
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_EQ(shownStates.front(), State::stopping);
  EXPECT_FALSE(model->hasSessionTask());
  // Nothing checks any more.
  advance(30);
  EXPECT_EQ(service->count("checkSession"), 1);
}

// A failing stop keeps the session, leaves the connection in cleanupRequired and disables
// connecting. Only the first stop is scripted to fail, so the next cycle stops successfully and
// ends access.
TEST_F(SessionCheckTest, FailingStopShowsItsMessageAndIsRetriedNextCycle) {
  build();
  signIn();
  connectTunnel();
  tunnel->stopOp.then(FakeStep::fail(OVFailure(OVFailure::Kind::unavailable)));
  service->checkScript.then(ServiceReply<bool>::ok(false));
  advance(10);
  EXPECT_TRUE(model->account.value());
  EXPECT_TRUE(model->accessRevoked.value());
  EXPECT_FALSE(model->connectionEnabled());
  EXPECT_EQ(model->logoutError.value(), accessEndStopFailed);
  EXPECT_EQ(model->connectionState.value(), State::cleanupRequired);
  EXPECT_EQ(service->count("discardRevokedSession"), 0);

  // The next cycle checks again (the answer no longer matters) and ends access.
  advance(10);
  EXPECT_EQ(service->count("checkSession"), 2);
  EXPECT_EQ(tunnel->count("stop"), 2);
  EXPECT_FALSE(model->account.value());
  EXPECT_EQ(model->loginError.value(), forcedLogout);
  EXPECT_EQ(model->connectionState.value(), State::idle);
}

// The discard fails with a plain runtime_error; the account stays and the stop-failure message is
// shown until the next cycle's discard succeeds.
TEST_F(SessionCheckTest, FailingDiscardIsRetriedNextCycle) {
  build();
  signIn();
  service->checkScript.then(ServiceReply<bool>::ok(false));
  service->discardSessionScript.then(ServiceReply<FakeNothing>::fail(std::runtime_error("vault")));
  advance(10);
  EXPECT_TRUE(model->account.value());
  EXPECT_EQ(model->logoutError.value(), accessEndStopFailed);
  advance(10);
  EXPECT_EQ(service->count("discardRevokedSession"), 2);
  EXPECT_FALSE(model->account.value());
}

// Only accessDenied, invalidCredentials and deviceRevoked end access. Rate limits, outages, device
// list changes and network errors leave the session alone and checking goes on.
TEST_F(SessionCheckTest, OnlyErrorsThatWithdrawAccessEndIt) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool ends;
  };
  auto member = [](MemberFailure::Kind kind) {
    return std::make_exception_ptr(MemberFailure(kind));
  };
  const std::vector<Case> cases = {
      {"access denied", member(MemberFailure::Kind::accessDenied), true},
      {"invalid credentials", member(MemberFailure::Kind::invalidCredentials), true},
      {"device revoked", member(MemberFailure::Kind::deviceRevoked), true},
      {"rate limited", member(MemberFailure::Kind::rateLimited), false},
      {"service unavailable", member(MemberFailure::Kind::serviceUnavailable), false},
      {"device list changed", member(MemberFailure::Kind::deviceListChanged), false},
      {"network",
       std::make_exception_ptr(
           platform::HttpError(platform::HttpError::Kind::networkConnectionLost, "reset")),
       false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh service and model, so call counts start from zero.
    auto service = std::make_shared<FakeMemberService>(clock);
    arguments.service = service;
    this->service = service;
    build();
    signIn();
    ServiceReply<bool> reply;
    // A default reply given only an error makes the check fail with that exception.
    reply.error = c.error;
    service->checkScript.then(reply);
    advance(10);
    EXPECT_EQ(!model->account.value().has_value(), c.ends) << c.name;
    if (!c.ends) {
      EXPECT_FALSE(model->loginError.value()) << c.name;
      advance(10);  // checking goes on
      EXPECT_EQ(service->count("checkSession"), 2) << c.name;
    }
    // The model is released and 10 s are advanced so nothing left from this case runs into the
    // next one.
    model.reset();
    advance(10);
  }
}

// The check reports "active" only in the foreground with the last input under 15 s old: 14.999 s
// counts, 15 s does not, and the background never does.
TEST_F(SessionCheckTest, UserIsActiveOnlyInFrontWithInputUnder15Seconds) {
  struct Case {
    const char* name;
    double pause;
    bool foreground;
    const char* call;
  };
  const std::vector<Case> cases = {
      {"input 14.999 s ago", 14.999, true, "checkSession(active)"},
      {"input 15 s ago", 15, true, "checkSession(inactive)"},
      {"in the background", 1, false, "checkSession(inactive)"},
  };
  for (const auto& c : cases) {
    auto service = std::make_shared<FakeMemberService>(clock);
    arguments.service = service;
    this->service = service;
    // The clock is captured through a pointer so the coroutine does not need the fixture's this.
    VirtualClock* clock = &this->clock;
    const double pause = c.pause;
    // The pause before the first check equals the case's input age, so the check runs exactly
    // c.pause seconds after recordUserActivity.
    arguments.sessionPause = [clock, pause]() -> Async<void> { co_await clock->sleep(pause); };
    build();
    model->recordUserActivity();
    model->setForeground(c.foreground);
    signIn();
    advance(c.pause);
    EXPECT_EQ(service->calls.back(), c.call) << c.name;
    model.reset();
    advance(20);
  }
}

// A false answer for a login that has since been replaced must not revoke the new login; its own
// check loop keeps running.
TEST_F(SessionCheckTest, AnAnswerForAnEarlierLoginIsDropped) {
  build();
  signIn();
  // The first login's check is in flight and does not notice its cancellation.
  auto gate = std::make_shared<FakeGate>();
  // The held check answers false once its gate opens, which would end access if it were applied.
  service->checkScript.then(ServiceReply<bool>::gated(gate, false, nullptr, false));
  advance(10);
  ASSERT_EQ(gate->waiting(), 1);
  model->logout();
  settle();
  ASSERT_FALSE(model->account.value());
  signIn();

  gate->open();
  settle();
  EXPECT_TRUE(model->account.value());
  EXPECT_FALSE(model->accessRevoked.value());
  EXPECT_EQ(service->count("discardRevokedSession"), 0);
  // The new login's own loop goes on.
  advance(10);
  // Two checks in total: the held one from the first login and the new login's first cycle.
  EXPECT_EQ(service->count("checkSession"), 2);
  EXPECT_TRUE(model->account.value());
}

// A guest preview account and a service of the plain FakeAppService kind each sign in without a
// session task.
TEST_F(SessionCheckTest, NoChecksWithoutTheRoleOrAMemberLogin) {
  build();
  AccountSession preview("guest", std::nullopt, std::nullopt, true, {sampleServer("p-1")});
  service->loginScript.then(ServiceReply<AccountSession>::ok(preview));
  signIn();
  EXPECT_FALSE(model->hasSessionTask());

  auto plain = std::make_shared<FakeAppService>(clock);
  arguments.service = plain;
  build();
  signIn();
  EXPECT_FALSE(model->hasSessionTask());
}

// The in-flight check does not keep the model alive: the weak pointer expires as soon as the test
// releases it, and opening the gate later triggers neither a discard nor a stop.
TEST_F(SessionCheckTest, ModelReleasedMidCheckPublishesNothingAndLeaksNothing) {
  build();
  signIn();
  auto gate = std::make_shared<FakeGate>();
  service->checkScript.then(ServiceReply<bool>::gated(gate, false, nullptr, false));
  advance(10);
  ASSERT_EQ(gate->waiting(), 1);
  std::weak_ptr<AppModel> weak = model;
  model.reset();
  EXPECT_TRUE(weak.expired());
  gate->open();
  settle();
  EXPECT_EQ(service->count("discardRevokedSession"), 0);
  EXPECT_EQ(tunnel->count("stop"), 0);
}

// ---- Notices ----

class NoticeTest : public AppModelTest {
 protected:
  // Signs in, then starts loading the next page, which waits on the returned gate. `after` is
  // queued behind it.
  std::shared_ptr<FakeGate> loadAHeldPage(const std::string& id,
                                          std::optional<ServiceReply<NoticePage>> after = {}) {
    build();
    signIn();
    auto gate = std::make_shared<FakeGate>();
    service->noticeScript.then(
        ServiceReply<NoticePage>::gated(gate, page({id}, true), nullptr, false));
    if (after) service->noticeScript.then(std::move(*after));
    model->loadNotices(false);
    settle();
    EXPECT_TRUE(model->isLoadingNotices.value());
    return gate;
  }
};

// Each page moves the offset by the number of items it returned, duplicates included: 2 + 3 gives
// "notices(5)".
TEST_F(NoticeTest, PagesAppendNewIdsAndAdvanceByTheWholePage) {
  service->noticeScript.then(ServiceReply<NoticePage>::ok(page({"a", "b"}, true)))
      .then(ServiceReply<NoticePage>::ok(page({"b", "c", "c"}, true)))
      .then(ServiceReply<NoticePage>::ok(page({}, true)));
  build();
  signIn();  // loads the first page
  EXPECT_EQ(noticeIds(*model), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(model->hasMore.value());

  model->loadNotices(false);
  settle();
  // "b" was loaded before; the two "c" of one page are both kept.
  EXPECT_EQ(noticeIds(*model), (std::vector<std::string>{"a", "b", "c", "c"}));
  model->loadNotices(false);
  settle();
  EXPECT_EQ(service->calls.back(), "notices(5)");
  // An empty page ends paging whatever its flag says.
  EXPECT_FALSE(model->hasMore.value());
  EXPECT_FALSE(model->isLoadingNotices.value());
}

// While a page is held, loadNotices is ignored. A refresh drops the held page when it arrives and
// replaces the list with its own result, which arrives 1 s later.
TEST_F(NoticeTest, RefreshAbandonsARunningLoadAndNextPageWaits) {
  auto gate = loadAHeldPage("old", ServiceReply<NoticePage>::ok(page({"new"}, false), 1));
  model->loadNotices(false);  // ignored while a page loads
  settle();
  // Two requests: the first page from signIn and the held one; the ignored call added none.
  EXPECT_EQ(service->count("notices"), 2);

  auto refresh = start([&]() -> Async<void> { co_await model->refreshNotices(); });
  settle();
  gate->open();
  settle();
  EXPECT_TRUE(noticeIds(*model).empty());  // the abandoned page was dropped
  advance(1);
  EXPECT_EQ(outcomeOf(refresh), "ok");
  EXPECT_EQ(noticeIds(*model), (std::vector<std::string>{"new"}));
  EXPECT_FALSE(model->hasMore.value());
}

// A failed page sets noticeError and keeps the list as it was. loadNoticesIfNeeded makes no new
// request after an attempt in the same login.
TEST_F(NoticeTest, AFailedPageKeepsTheList) {
  service->noticeScript.then(ServiceReply<NoticePage>::ok(page({"a"}, true)))
      .then(ServiceReply<NoticePage>::fail(std::runtime_error("offline")));
  build();
  signIn();
  model->loadNotices(false);
  settle();
  EXPECT_EQ(model->noticeError.value(), "공지를 불러오지 못했습니다. 다시 시도해주세요.");
  EXPECT_EQ(noticeIds(*model), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(model->isLoadingNotices.value());
  model->loadNoticesIfNeeded();  // already attempted after this login
  settle();
  EXPECT_EQ(service->count("notices"), 2);
}

// Quitting cancels a held load and clears the loading flag. The page that arrives afterwards is
// dropped, and a later refresh still works.
TEST_F(NoticeTest, QuittingCancelsALoadAndLeavesTheNoticesUsable) {
  auto gate = loadAHeldPage("late");
  auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
  settle();
  EXPECT_EQ(outcomeOf(stop), "ok");
  // A later cleanup step may still refuse the quit: the window stays and so do the notices.
  EXPECT_FALSE(model->isLoadingNotices.value());
  gate->open();
  settle();
  const auto shown = noticeIds(*model);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "late"), 0);  // the cancelled page dropped
  service->noticeScript.then(ServiceReply<NoticePage>::ok(page({"new"}, false)));
  auto refresh = start([&]() -> Async<void> { co_await model->refreshNotices(); });
  settle();
  EXPECT_EQ(outcomeOf(refresh), "ok");
  EXPECT_EQ(noticeIds(*model), (std::vector<std::string>{"new"}));
}

// ---- Logout ----

using LogoutTest = AppModelTest;

// Logout sets isLoggingOut and disables connecting before anything settles. It then stops the
// tunnel, clears the saved login and leaves transport at ov with automatic selection on.
TEST_F(LogoutTest, StopsTheTunnelSignsOutAndClearsTheSession) {
  build();
  signIn();
  connectTunnel();
  shownStates.clear();
  model->logout();
  EXPECT_TRUE(model->isLoggingOut.value());
  EXPECT_FALSE(model->connectionEnabled());
  settle();
  EXPECT_EQ(tunnel->count("stop"), 1);
  EXPECT_EQ(service->count("clearSavedLogin"), 1);
  EXPECT_FALSE(model->account.value());
  EXPECT_FALSE(model->isLoggingOut.value());
  EXPECT_FALSE(model->connectionError.value());
  EXPECT_EQ(shownStates.front(), State::stopping);
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_EQ(model->transport.value(), Transport::ov);
  EXPECT_TRUE(model->automaticServerSelection.value());
}

// In both failure cases the member stays signed in with the failure message, and the session loop
// still ends access when the device is revoked later.
TEST_F(LogoutTest, AFailedLogoutKeepsTheMemberSignedInAndStillWatchesTheSession) {
  struct Case {
    const char* name;
    bool stopFails;
  };
  for (const Case c : {Case{"failed stop", true}, Case{"failed service logout", false}}) {
    auto service = std::make_shared<FakeMemberService>(clock);
    arguments.service = service;
    this->service = service;
    build();
    signIn();
    connectTunnel();
    if (c.stopFails) {
      tunnel->stopOp.then(FakeStep::fail(OVFailure(OVFailure::Kind::unavailable)));
    } else {
      service->clearSavedLoginScript.then(
          ServiceReply<FakeNothing>::fail(std::runtime_error("offline")));
    }
    model->logout();
    settle();
    EXPECT_TRUE(model->account.value()) << c.name;
    EXPECT_FALSE(model->isLoggingOut.value()) << c.name;
    EXPECT_EQ(model->logoutError.value(), logoutFailed) << c.name;
    // A failed stop ends the logout before the service logout, so clearSavedLogin is called only
    // in the second case.
    EXPECT_EQ(service->count("clearSavedLogin"), c.stopFails ? 0 : 1) << c.name;

    // The device is revoked later: the session check still notices and ends access.
    service->checkScript.then(ServiceReply<bool>::ok(false));
    advance(10);
    EXPECT_FALSE(model->account.value()) << c.name;
    EXPECT_EQ(model->loginError.value(), forcedLogout) << c.name;
    EXPECT_EQ(tunnel->status(), OVSystemStatus::disconnected) << c.name;
    model.reset();
    advance(10);
  }
}

// Without a login role, logout finishes synchronously: the account is cleared before settle and
// the service gets no call.
TEST_F(LogoutTest, AServiceWithoutLoginRoleSignsOutWithoutACall) {
  auto plain = std::make_shared<FakeAppService>(clock);
  arguments.service = plain;
  build();
  signIn();
  plain->calls.clear();
  model->logout();
  EXPECT_FALSE(model->account.value());
  EXPECT_FALSE(model->isLoggingOut.value());
  settle();
  EXPECT_TRUE(plain->calls.empty());
}

// ---- Quitting ----

using TerminationTest = AppModelTest;

// With nothing running, quitting calls neither the service nor the tunnel but still records a
// manual stop.
TEST_F(TerminationTest, SignedOutAndIdleStopsWithoutAnyCall) {
  build();
  auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
  settle();
  EXPECT_EQ(outcomeOf(stop), "ok");
  EXPECT_TRUE(service->calls.empty());
  EXPECT_TRUE(tunnel->calls.empty());
  EXPECT_TRUE(model->manualStopRequested());
}

// Quitting from connected shows stopping and then idle, does not mark the stop as a loss, and
// keeps the account.
TEST_F(TerminationTest, FromConnectedShowsStoppingThenIdleWithoutLostMessage) {
  build();
  signIn();
  connectTunnel();
  shownStates.clear();
  auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
  settle();
  EXPECT_EQ(outcomeOf(stop), "ok");
  EXPECT_EQ(tunnel->count("stop"), 1);
  EXPECT_EQ(shownStates.front(), State::stopping);
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_FALSE(model->connectionError.value());
  EXPECT_FALSE(model->interruptedConnection.value());
  // The signed-in state is kept for the process's last moments.
  EXPECT_TRUE(model->account.value());
}

// Quitting waits for the held session check before stopping the tunnel, and no check runs
// afterwards.
TEST_F(TerminationTest, TheSessionTaskEndsBeforeTheTunnelStops) {
  build();
  signIn();
  connectTunnel();
  auto gate = std::make_shared<FakeGate>();
  // The held check will answer true, so letting it finish does not itself end access.
  service->checkScript.then(ServiceReply<bool>::gated(gate, true, nullptr, false));
  advance(10);
  ASSERT_EQ(gate->waiting(), 1);
  auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
  settle();
  EXPECT_EQ(tunnel->count("stop"), 0);
  EXPECT_EQ(outcomeOf(stop), "running");
  gate->open();
  settle();
  EXPECT_EQ(tunnel->count("stop"), 1);
  EXPECT_EQ(outcomeOf(stop), "ok");
  advance(30);
  EXPECT_EQ(service->count("checkSession"), 1);
}

// A held device revocation is awaited rather than cancelled: after 5 s quitting is still running,
// and once the gate opens the revocation completes and clears the device list.
TEST_F(TerminationTest, ARunningRevocationIsAwaitedNotCancelled) {
  build();
  service->loginScript.then(
      ServiceReply<AccountSession>::fail(MemberFailure::deviceLimit({{2, "ios", {}, false}})));
  model->login("member", "secret", true, false);
  settle();
  auto gate = std::make_shared<FakeGate>();
  service->revokeScript.then(ServiceReply<FakeNothing>::gated(gate));
  model->revokeSelectedDevice(2, true);
  settle();
  auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
  advance(5);
  EXPECT_EQ(outcomeOf(stop), "running");
  gate->open();
  settle();
  EXPECT_EQ(outcomeOf(stop), "ok");
  EXPECT_TRUE(model->limitDevices.value().empty());  // the revocation finished
  EXPECT_FALSE(model->loginError.value());
}

// The gate is never opened; quitting completes anyway, and the login leaves no account and no busy
// flag behind.
TEST_F(TerminationTest, ARunningLoginIsCancelledAndItsOutcomeDropped) {
  build();
  auto gate = std::make_shared<FakeGate>();
  service->loginScript.then(ServiceReply<AccountSession>::gated(gate, sampleAccount()));
  model->login("member", "secret", true, false);
  settle();
  auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
  settle();
  EXPECT_EQ(outcomeOf(stop), "ok");
  EXPECT_FALSE(model->account.value());
  EXPECT_FALSE(model->isLoggingIn.value());
}

// The tunnel is stopped first, and only then is the earlier cleanup failure reported as
// cleanupFailed, with the coordinator already idle.
TEST_F(TerminationTest, BlockedAfterACleanupFailureOnceEverythingStopped) {
  build();
  blockTerminationByAFailedLogin();
  connectTunnel();
  auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
  settle();
  EXPECT_EQ(outcomeOf(stop), "OVFailure.cleanupFailed");
  EXPECT_EQ(tunnel->count("stop"), 1);  // stopped before refusing
  EXPECT_EQ(coordinator->state(), State::idle);
}

// A failing tunnel stop makes quitting fail with cleanupFailed; the connection stays in
// cleanupRequired and the account is kept.
TEST_F(TerminationTest, ARefusedStopIsRethrown) {
  build();
  signIn();
  connectTunnel();
  tunnel->stopOp.then(FakeStep::fail(OVFailure(OVFailure::Kind::unavailable)));
  auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
  settle();
  EXPECT_EQ(outcomeOf(stop), "OVFailure.cleanupFailed");
  EXPECT_EQ(model->connectionState.value(), State::cleanupRequired);
  EXPECT_TRUE(model->account.value());
}

// After quitting, a tunnel that comes up and drops by itself still shows the lost-connection
// message but is neither marked as interrupted nor recovered.
TEST_F(TerminationTest, ALostTunnelAfterwardsStartsNoRecovery) {
  build();
  signIn();
  auto stop = start([&]() -> Async<void> { co_await model->stopForTermination(); });
  settle();
  ASSERT_EQ(outcomeOf(stop), "ok");
  // A tunnel that comes up afterwards and drops by itself is not recovered.
  connectTunnel();
  tunnel->interruption = OVInterruption::networkChanged;
  tunnel->setStatus(OVSystemStatus::disconnected);
  advance(30);
  EXPECT_FALSE(model->interruptedConnection.value());
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_EQ(model->connectionError.value(), connectionLost);
}

}  // namespace
}  // namespace tesk::testing
