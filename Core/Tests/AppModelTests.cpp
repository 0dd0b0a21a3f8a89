// The application model's construction, computed texts and server selection.

#include "AppModelHarness.hpp"
#include "TeskCore/membership/MemberFailure.hpp"

namespace tesk::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(AppModelTest, FreshModelStartsSignedOutAndIdle) {
  build();
  EXPECT_FALSE(model->account.value());
  EXPECT_FALSE(model->isLoggingIn.value());
  EXPECT_FALSE(model->loginError.value());
  EXPECT_TRUE(model->notices.value().empty());
  EXPECT_FALSE(model->isLoadingNotices.value());
  EXPECT_FALSE(model->hasMore.value());
  EXPECT_EQ(model->transport.value(), Transport::ov);
  EXPECT_FALSE(model->selectedServerID.value());
  EXPECT_TRUE(model->automaticServerSelection.value());
  EXPECT_FALSE(model->isLoggingOut.value());
  EXPECT_FALSE(model->isRevokingDevice.value());
  EXPECT_TRUE(model->limitDevices.value().empty());
  EXPECT_EQ(model->loginStage.value(), MemberLoginStage::idle);
  EXPECT_FALSE(model->connectedAt.value());
  EXPECT_FALSE(model->trafficRates.value());
  EXPECT_FALSE(model->interruptedConnection.value());
  EXPECT_FALSE(model->accessRevoked.value());
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_FALSE(model->connectionError.value());
  EXPECT_TRUE(model->isForeground());
  EXPECT_FALSE(model->terminationBlocked());
  EXPECT_FALSE(model->automaticLoginAttempted());
  EXPECT_FALSE(model->manualStopRequested());
  EXPECT_EQ(model->lastActivity(), 1000.0);
  EXPECT_FALSE(model->connectionEnabled());
  // supportsOVConnection and centralSelectionAvailable hold here because the harness's default
  // arguments supply a connection and allow central allocation; the last two tests in this file
  // turn each of those off and see them become false.
  EXPECT_TRUE(model->supportsOVConnection());
  EXPECT_TRUE(model->isMemberTrial());
  EXPECT_TRUE(model->centralSelectionAvailable());
  EXPECT_TRUE(model->servers().empty());
  // With no account the status text is the same one the "status idle preview" case expects for a
  // preview session, so signed out and preview read alike.
  EXPECT_EQ(model->connectionStatusText(), "개발 미리보기 · VPN 미연결");
  // With no trafficRates published, trafficText gives a lone dash rather than a zero rate.
  EXPECT_EQ(model->trafficText(true), "\u2014");
  // Nothing was asked of the service or the tunnel.
  EXPECT_TRUE(service->calls.empty());
  EXPECT_TRUE(tunnel->calls.empty());
  // The coordinator now reports to the model.
  EXPECT_TRUE(coordinator->onStateChange);
  EXPECT_TRUE(coordinator->onUnexpectedDisconnection);
}

// Every case runs on the same model in list order and writes the published properties directly.
// Each arrange step must therefore set every property its text reads, since earlier cases leave
// their values behind.
TEST_F(AppModelTest, TextsFollowThePublishedState) {
  build();
  const AccountSession member = sampleAccount();
  // The fourth argument true and the one-server list make this a preview session offering p-1. The
  // servers() test below builds the same session.
  AccountSession preview("guest", std::nullopt, std::nullopt, true, {sampleServer("p-1")});
  AccountSession expired = sampleAccount();
  // Changing the profile's expiry is what makes both the "summary expired" case and
  // connectionEnabled treat this member as lapsed.
  expired.profile->expiresAt = "2026-01-01";
  // Durations are measured from this instant: since stores it as connectedAt and durationAt adds
  // an offset, so each case only states the difference.
  const WallTime connected = wallNow;

  struct Case {
    const char* name;
    std::function<void(AppModel&)> arrange;
    std::function<std::string(AppModel&)> text;
    std::string expected;
  };
  auto stage = [](MemberLoginStage s) { return [s](AppModel& m) { m.loginStage = s; }; };
  // interrupted defaults to false, so each later button case clears the flag left set by "button
  // idle interrupted" instead of inheriting it.
  auto state = [](State s, bool interrupted = false) {
    return [s, interrupted](AppModel& m) {
      m.connectionState = s;
      m.interruptedConnection = interrupted;
    };
  };
  auto stageText = [](AppModel& m) { return m.loginStageText(); };
  auto button = [](AppModel& m) { return m.connectionButtonTitle(); };
  auto status = [](AppModel& m) { return m.connectionStatusText(); };
  auto summary = [](AppModel& m) { return m.membershipSummary(); };
  auto signedInAs = [](AccountSession session, State s) {
    return [session, s](AppModel& m) {
      m.account = session;
      m.connectionState = s;
    };
  };
  auto since = [connected](std::optional<WallTime> at) {
    return [at](AppModel& m) { m.connectedAt = at; };
  };
  // connectionDuration takes the instant to measure up to, so no real clock is involved. The cases
  // show an absent date or a negative offset giving zero, 100 h 5 s printing as "100:00:05" with
  // the hour field widening rather than wrapping, and 59 min 59.9 s printing as "00:59:59", so
  // fractions are dropped, not rounded.
  auto durationAt = [connected](std::chrono::microseconds offset) {
    return [connected, offset](AppModel& m) { return m.connectionDuration(connected + offset); };
  };

  const std::vector<Case> cases = {
      {"stage idle", stage(MemberLoginStage::idle), stageText, ""},
      {"stage authenticating", stage(MemberLoginStage::authenticating), stageText,
       "로그인 확인 중"},
      {"stage directory", stage(MemberLoginStage::loadingDirectory), stageText,
       "서버 목록 불러오는 중"},
      {"stage ready", stage(MemberLoginStage::ready), stageText, ""},
      {"stage failed", stage(MemberLoginStage::failed), stageText,
       "로그인 또는 서버 목록을 확인하지 못했습니다."},
      {"stage empty", stage(MemberLoginStage::empty), stageText, "이용 가능한 서버가 없습니다."},
      {"button idle", state(State::idle), button, "연결대기"},
      {"button idle interrupted", state(State::idle, true), button, "다시 연결하기"},
      {"button connecting", state(State::connecting), button, "연결 취소"},
      {"button connected", state(State::connected), button, "연결 해제"},
      {"button stopping", state(State::stopping), button, "종료 확인 중"},
      {"button cleanup", state(State::cleanupRequired), button, "종료 다시 시도"},
      {"status idle member", signedInAs(member, State::idle), status,
       "계정 확인 완료 · VPN 미연결"},
      {"status idle preview", signedInAs(preview, State::idle), status,
       "개발 미리보기 · VPN 미연결"},
      {"status connecting", signedInAs(member, State::connecting), status, "VPN 연결 중"},
      {"status connected", signedInAs(member, State::connected), status, "VPN 연결됨"},
      {"status stopping", signedInAs(member, State::stopping), status, "VPN 종료 확인 중"},
      {"status cleanup", signedInAs(member, State::cleanupRequired), status, "VPN 종료 확인 필요"},
      {"summary member", signedInAs(member, State::idle), summary, "사용 가능일 30일"},
      {"summary expired", signedInAs(expired, State::idle), summary, "사용 가능일 0일"},
      {"summary preview", signedInAs(preview, State::idle), summary, "사용 가능일 · 미리보기"},
      {"duration without date", since(std::nullopt), durationAt(0us), "00:00:00"},
      {"duration before date", since(connected), durationAt(-5s), "00:00:00"},
      {"duration 100 h 5 s", since(connected), durationAt(100h + 5s), "100:00:05"},
      {"duration 59 min 59.9 s", since(connected), durationAt(59min + 59900ms), "00:59:59"},
  };
  for (const auto& c : cases) {
    c.arrange(*model);
    EXPECT_EQ(c.text(*model), c.expected) << c.name;
  }
}

TEST_F(AppModelTest, ServerSelectionRefusalsChangeNothing) {
  build();
  signIn();
  // signIn leaves kr-1 selected, and each refusal below is compared against that starting point.
  ASSERT_EQ(model->selectedServerID.value(), "kr-1");

  // Both selection values are snapshotted before the call, so a refusal is checked for side
  // effects as well as for throwing an invalidInput MemberFailure. A call that returns normally is
  // recorded as a failure.
  auto expectRefused = [&](const std::function<void()>& call, const char* name) {
    const auto selected = model->selectedServerID.value();
    const bool automatic = model->automaticServerSelection.value();
    try {
      call();
      ADD_FAILURE() << name << ": accepted";
    } catch (const MemberFailure& failure) {
      EXPECT_EQ(failure.kind(), MemberFailure::Kind::invalidInput) << name;
    }
    EXPECT_EQ(model->selectedServerID.value(), selected) << name;
    EXPECT_EQ(model->automaticServerSelection.value(), automatic) << name;
  };

  expectRefused([&] { model->selectServer("nowhere"); }, "unknown id");
  // While connecting, a manual choice and a switch to automatic are both refused; the state goes
  // back to idle before the accepted calls.
  model->connectionState = State::connecting;
  expectRefused([&] { model->selectServer("kr-2"); }, "while connecting");
  expectRefused([&] { model->selectAutomaticServer(); }, "automatic while connecting");
  model->connectionState = State::idle;

  model->selectServer("kr-2");
  EXPECT_EQ(model->selectedServerID.value(), "kr-2");
  EXPECT_FALSE(model->automaticServerSelection.value());
  // Switching to automatic only flips the flag: the last manual id, kr-2, stays in
  // selectedServerID.
  model->selectAutomaticServer();
  EXPECT_EQ(model->selectedServerID.value(), "kr-2");
  EXPECT_TRUE(model->automaticServerSelection.value());
}

// With central allocation off in the arguments, selectAutomaticServer throws even for a signed-in
// member.
TEST_F(AppModelTest, AutomaticSelectionIsRefusedWithoutCentralAllocation) {
  arguments.centralAllocationConnections = false;
  build();
  signIn();
  EXPECT_FALSE(model->centralSelectionAvailable());
  EXPECT_THROW(model->selectAutomaticServer(), MemberFailure);
}

// When a session carries both member servers and previewServers, servers() returns the member
// list: kr-9 wins over p-1 even with isPreview set.
TEST_F(AppModelTest, ServersComeFromTheMemberLoginOrThePreview) {
  build();
  AccountSession preview("guest", std::nullopt, std::nullopt, true, {sampleServer("p-1")});
  model->account = preview;
  ASSERT_EQ(model->servers().size(), 1u);
  EXPECT_EQ(model->servers()[0].id, "p-1");

  AccountSession both = sampleAccount({"kr-9"});
  both.isPreview = true;
  both.previewServers = {sampleServer("p-1")};
  model->account = both;
  ASSERT_EQ(model->servers().size(), 1u);
  EXPECT_EQ(model->servers()[0].id, "kr-9");
}

// connectionEnabled needs a membership that has not lapsed and accessRevoked false; setting
// accessRevoked disables an otherwise valid account.
TEST_F(AppModelTest, ConnectionsNeedAnActiveMembershipWhenEnforced) {
  build();
  AccountSession expired = sampleAccount();
  expired.profile->expiresAt = "2026-01-01";
  model->account = expired;
  EXPECT_FALSE(model->connectionEnabled());
  model->account = sampleAccount();
  EXPECT_TRUE(model->connectionEnabled());
  model->accessRevoked = true;
  EXPECT_FALSE(model->connectionEnabled());
}

// With no connection passed in, toggleConnection is ignored even with an account and a server
// selected: the state stays idle and no connectionError is published.
TEST_F(AppModelTest, WithoutCoordinatorOrAdmissionThereAreNoConnections) {
  arguments.connection = nullptr;
  build();
  EXPECT_FALSE(model->supportsOVConnection());
  model->account = sampleAccount();
  model->selectedServerID = std::string("kr-1");
  model->toggleConnection();
  settle();
  EXPECT_EQ(model->connectionState.value(), State::idle);
  EXPECT_FALSE(model->connectionError.value());
}

}  // namespace
}  // namespace tesk::testing
