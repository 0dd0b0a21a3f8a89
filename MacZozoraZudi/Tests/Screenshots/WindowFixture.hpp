#pragma once
// The window at its default size over the scripted services, for the screenshot and layout
// tests: a fixed wall clock, a signed-in member on request, a settled frame, and the walks through
// the states both tests visit, with the data that differs between them as parameters and the
// states only one of them visits named by that one.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "App/AppFixture.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/Notice.hpp"
#include "TeskCore/model/AppModelText.hpp"
#include "TeskMac/app/MacUninstallAlerts.hpp"
#include "TeskMac/system/DirectUninstallAlerts.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk::testing {

class WindowFixture : public AppFixture {
 protected:
  // Long values a member may have: 36 characters of user name, 30 of server name, a notice
  // title as long as the model lets one be.
  static constexpr const char* longUsername = "member.with.a.rather.long.name-20261";
  static constexpr const char* longServerName = "서울 프리미엄 게임 전용 고속 서버 07 (KT 회선)";
  static std::string longNoticeTitle() {
    const auto units = static_cast<qsizetype>(Notice::maximumTitleUnits);
    QString title;
    while (title.size() < units) title += QStringLiteral("서버 점검 및 요금 안내 공지 ");
    return title.left(units).trimmed().toStdString();
  }
  // A member with that user name whose chosen server has that name.
  static AccountSession longAccount() {
    auto account = sampleAccount({"kr-1", "kr-2"}, std::string("kr-2"));
    account.username = longUsername;
    account.member->servers[1].name = longServerName;
    return account;
  }

  std::shared_ptr<WallTime> clockNow =
      std::make_shared<WallTime>(std::chrono::seconds(1'800'000'000));

  // Opens the window 374 wide; `configure` may change the view's parts first.
  void openWindow(const std::function<void(MacOVViewParts&)>& configure = {}) {
    open([clock = clockNow, &configure](MacOVViewParts& parts) {
      parts.wallClock = [clock] { return *clock; };
      if (configure) configure(parts);
    });
    window()->resize(374, window()->height());
  }
  // What a walk does at each state it reaches. `look` gets the state's name (the screenshot's
  // reference name); `holdStill`, when set, gets a busy indicator's name before a state showing
  // it is looked at, so that a picture does not depend on the moment.
  struct StateVisitor {
    std::function<void(const std::string&)> look;
    std::function<void(const char*)> holdStill;
  };

  // Opens the window with a leftover own tunnel that will not stop and walks it through the
  // start-up and recovery screens, showing each to `visit`.
  void walkStartupAndRecovery(const StateVisitor& visit) {
    own.statuses = {OVSystemStatus::connected};
    own.stopBringsDown = false;
    openWindow();
    network(false);
    waitFor([&] { return isShown(window(), "startupStopPrevious"); }, "offline with stop");
    visit.look("startup-offline");
    paths.setCurrent(std::nullopt);
    view->retryNetwork();
    network(true);
    waitFor([&] { return isShown(window(), "recoveryStop"); }, "recovery");
    visit.look("recovery-requires-stop");
    own.stopFails = true;
    click(window(), "recoveryStop");
    waitFor([&] { return isShown(window(), "recoveryRecheck"); }, "recovery failed");
    visit.look("recovery-failed");
  }
  // The names a walk of the login form gives the states it shows; a state left unnamed is
  // passed over.
  struct LoginFormStates {
    std::string empty{};
    std::string username{};      // typed before the states below
    std::string automaticOff{};  // with the user name typed
    std::string automaticOn{};   // the automatic login switched on, which it stays
    std::string filledIn{};      // with a password too, which is then cleared
    // Each login error (name and text), shown with the storage's read warning.
    std::vector<std::pair<std::string, const char*>> errors{};
  };
  // Opens the window on the login form and walks it through `states`, ending with no error.
  void walkLoginForm(const LoginFormStates& states, const StateVisitor& visit) {
    openWindow();
    network(true);
    waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
    if (!states.empty.empty()) visit.look(states.empty);
    view->setProperty("username", QString::fromStdString(states.username));
    if (!states.automaticOff.empty()) visit.look(states.automaticOff);
    view->setProperty("automatic", true);
    if (!states.automaticOn.empty()) visit.look(states.automaticOn);
    if (!states.filledIn.empty()) {
      view->setProperty("password", QStringLiteral("secret"));
      visit.look(states.filledIn);
      view->setProperty("password", QString());
    }
    for (const auto& [name, error] : states.errors) {
      model->loginError.set(std::string(error));
      model->loginStorageWarning.set(std::string(model_text::storageReadWarning));
      visit.look(name);
    }
    model->loginError.set(std::nullopt);
    model->loginStorageWarning.set(std::nullopt);
  }
  // From the login form: a login under way (cancelled), then a login refused for the device
  // limit with `devices` registered, the single revocation's alert and the revoke-all alert.
  void walkLoginBusyAndDeviceLimit(const std::vector<RegisteredDevice>& devices,
                                   const StateVisitor& visit) {
    auto gate = std::make_shared<FakeGate>();
    service->loginScript.then(ServiceReply<AccountSession>::gated(gate));
    model->login("alice", "secret", false, false);
    waitFor([&] { return isShown(window(), "loginCancel"); }, "logging in");
    if (visit.holdStill) visit.holdStill("loginBusy");
    visit.look("login-busy");
    model->cancelLogin();
    gate->open();
    waitFor([&] { return isShown(window(), "loginSubmit"); }, "back to the form");

    service->loginScript.then(
        ServiceReply<AccountSession>::fail(MemberFailure::deviceLimit(devices)));
    model->login("alice", "secret", false, false);
    waitFor([&] { return isShown(window(), "device-revoke-5"); }, "device rows");
    visit.look("login-device-limit");
    click(window(), "device-revoke-5");
    waitFor([&] { return isShown(window(), "revokeAlert-message"); }, "revoke alert");
    visit.look("alert-revoke");
    view->cancelRevoke();
    view->askRevokeAll();
    waitFor([&] { return isShown(window(), "revokeAllAlert-message"); }, "revoke-all alert");
    visit.look("alert-revoke-all");
    view->closeAlert(QStringLiteral("confirmRevokeAll"));
  }
  // For a signed-in member: a quit whose stop fails, then each of `alerts` (name and alert) as the
  // uninstall shows it through `uninstallAlerts`, answered with its first button.
  void walkQuitFailureAndUninstallAlerts(
      MacUninstallAlerts& uninstallAlerts,
      const std::vector<std::pair<std::string, DirectUninstallAlerts::Alert>>& alerts,
      const StateVisitor& visit) {
    own.stopFails = true;
    terminator->requestQuit();
    waitFor([&] { return terminator->quitFailureShown(); }, "quit-failure alert");
    visit.look("alert-quit-failure");
    terminator->dismissQuitFailure();
    own.stopFails = false;

    for (const auto& [name, alert] : alerts) {
      auto shown = spawn(runtime.executor(), uninstallAlerts.show(alert));
      waitFor([&] { return isShown(window(), "uninstallAlert-message"); }, "uninstall alert");
      visit.look(name);
      uninstallAlerts.answer(0);
      waitFor([&] { return shown.done(); }, "alert answered");
    }
  }
  // The names a walk of home gives the states it shows; `connecting` is always shown, any other
  // state left unnamed is passed over.
  struct HomeStates {
    std::string idle{};
    std::string connecting{};  // shown with the attempt's count
    std::string connected{};   // named together with `stopping`, which follows it
    std::string stopping{};
    std::vector<std::pair<std::string, const char*>> errors{};  // name and connection error
    std::string stopToRetry{};                                  // shown with the last error
  };
  // For a signed-in member: home through `states`, ending idle with no error.
  void walkHome(const HomeStates& states, const StateVisitor& visit) {
    if (!states.idle.empty()) visit.look(states.idle);
    model->connectionState.set(AppModel::ConnectionState::connecting);
    model->connectionAttemptText.set(std::string("연결 시도 2/3"));
    waitFor([&] { return isShown(window(), "connectingRing"); }, "ring");
    if (visit.holdStill) visit.holdStill("connectingRing");
    visit.look(states.connecting);
    model->connectionAttemptText.set(std::nullopt);
    if (!states.connected.empty()) {
      model->connectionState.set(AppModel::ConnectionState::connected);
      model->connectedAt.set(*clockNow - std::chrono::seconds(3725));
      model->trafficRates.set(OVTrafficRates{1234.56, 5.6});
      view->member()->tick();
      visit.look(states.connected);
      model->connectionState.set(AppModel::ConnectionState::stopping);
      visit.look(states.stopping);
      model->connectedAt.set(std::nullopt);
      model->trafficRates.set(std::nullopt);
    }
    model->connectionState.set(AppModel::ConnectionState::idle);
    for (const auto& [name, error] : states.errors) {
      model->connectionError.set(std::string(error));
      visit.look(name);
    }
    if (!states.stopToRetry.empty()) {
      model->connectionState.set(AppModel::ConnectionState::cleanupRequired);
      visit.look(states.stopToRetry);
      model->connectionState.set(AppModel::ConnectionState::idle);
    }
    model->connectionError.set(std::nullopt);
  }
  // From home: the server sheet as it opens (when `plain` is named) and with a failed change
  // (when `withError` is), then closed.
  void walkServerSheet(const std::string& plain, const std::string& withError,
                       const StateVisitor& visit) {
    click(window(), "server-selector");
    waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet");
    if (!plain.empty()) visit.look(plain);
    if (!withError.empty()) {
      view->setProperty("selectionError",
                        QStringLiteral("서버를 변경하지 못했습니다. 연결 상태를 확인해주세요."));
      visit.look(withError);
    }
    view->closeServers();
  }
  // The names a walk of the notices gives the states it shows, and the notices it lists; `list`
  // and `sheet` are always shown, any other state left unnamed is passed over.
  struct NoticeStates {
    std::string none{};  // before any notice is listed
    std::string loading{};
    std::vector<Notice> notices{};
    bool more = false;    // the list says there are more
    bool failed = false;  // the list shows a failed load
    std::string list{};
    std::string sheet{};  // the first notice opened
  };
  // For a signed-in member: the notices tab through `states`, its first notice's sheet closed.
  void walkNotices(const NoticeStates& states, const StateVisitor& visit) {
    view->setTab(QStringLiteral("alerts"));
    waitFor([&] { return service->count("notices") >= 1 && !model->isLoadingNotices.value(); },
            "notices loaded");
    if (!states.none.empty()) visit.look(states.none);
    if (!states.loading.empty()) {
      model->isLoadingNotices.set(true);
      visit.look(states.loading);
      model->isLoadingNotices.set(false);
    }
    model->notices.set(states.notices);
    if (states.more) model->hasMore.set(true);
    if (states.failed) model->noticeError.set(std::string(model_text::noticeFailed));
    visit.look(states.list);
    view->openNotice(0);
    waitFor([&] { return isShown(window(), "noticeSheetTitle"); }, "notice sheet");
    visit.look(states.sheet);
    view->closeNotice();
  }
  // The names a walk of the account tab gives the states it shows; `tab` is always shown, any
  // other state left unnamed is passed over.
  struct AccountStates {
    std::string tab{};
    bool logoutFailed = false;  // the tab shows a failed logout
    std::string logoutAlert{};  // the logout's confirmation, declined
    std::string noProfile{};    // the long-named member (longAccount) without a profile
  };
  // For a signed-in member: the account tab through `states`.
  void walkAccount(const AccountStates& states, const StateVisitor& visit) {
    view->setTab(QStringLiteral("account"));
    waitFor([&] { return isShown(window(), "accountLogout"); }, "account");
    if (states.logoutFailed) model->logoutError.set(std::string(model_text::logoutFailed));
    visit.look(states.tab);
    if (states.logoutFailed) model->logoutError.set(std::nullopt);
    if (!states.logoutAlert.empty()) {
      click(window(), "accountLogout");
      waitFor([&] { return isShown(window(), "logoutAlert-message"); }, "logout alert");
      visit.look(states.logoutAlert);
      view->closeAlert(QStringLiteral("confirmLogout"));
    }
    if (!states.noProfile.empty()) {
      auto account = longAccount();
      account.profile.reset();
      model->account.set(account);
      waitFor([&] { return isShown(window(), "accountNoProfile"); }, "no profile");
      visit.look(states.noProfile);
    }
  }
  // For a signed-in member: the payment tab.
  void walkPayment(const StateVisitor& visit) {
    view->setTab(QStringLiteral("payment"));
    waitFor([&] { return isShown(window(), "planMessenger"); }, "payment");
    visit.look("payment");
  }
  // For a signed-in member: the expiry reminder's alert.
  void walkExpiryAlert(const StateVisitor& visit) {
    model->expiryReminder.set(std::string("이용 기간이 3일 남았습니다."));
    waitFor([&] { return isShown(window(), "expiryAlert-message"); }, "expiry alert");
    visit.look("alert-expiry");
    view->dismissExpiryReminder();
  }
  // The cover the uninstall lays over the window while it cleans up, and its lifting.
  void walkRemovalCover(const StateVisitor& visit) {
    removalMessage.set("이 앱의 VPN을 안전하게 정리하는 중입니다.");
    removalBlocks.set(true);
    waitFor([&] { return isShown(window(), "removalOverlay"); }, "overlay");
    visit.look("removal-overlay");
    removalBlocks.set(false);
  }

  // The uninstall's confirmation as the controller shows it.
  static DirectUninstallAlerts::Alert removalConfirmation() {
    return {"이 앱의 VPN 구성을 제거할까요?",
            "이 앱의 VPN을 종료하고 네트워크 확장과 VPN 설정만 제거합니다. 계정·등록 기기·저장한 "
            "로그인 정보와 다른 VPN은 삭제하지 않습니다. 인터넷과 대화가 잠시 끊길 수 있습니다. "
            "완료 안내 후 앱을 휴지통으로 옮겨주세요.",
            {"취소", "VPN 구성 제거"}};
  }
  // Lets popups finish their entry, animated values (a switch's knob) reach their end, and the
  // window render the current state.
  void settleShown() {
    spinFor(std::chrono::milliseconds(150));
    EXPECT_TRUE(spinUntil([this] { return animationsEnded(window()); }, std::chrono::seconds(60)))
        << "an animation did not end within a minute";
    settle(window());
  }
};

}  // namespace tesk::testing
