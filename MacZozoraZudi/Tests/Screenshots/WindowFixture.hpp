#pragma once
// The window at its default size over the scripted services, for the screenshot and layout
// tests: a fixed wall clock, a signed-in member on request, and a settled frame.

#include <chrono>
#include <memory>
#include <string>

#include <QString>

#include "App/AppFixture.hpp"
#include "TeskCore/membership/Notice.hpp"
#include "TeskMac/system/DirectUninstallAlerts.hpp"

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
  // Opens the window with a leftover own tunnel that will not stop and walks it through the
  // start-up and recovery screens, calling `look` with each state's name.
  void walkStartupAndRecovery(const std::function<void(const char*)>& look) {
    own.statuses = {OVSystemStatus::connected};
    own.stopBringsDown = false;
    openWindow();
    network(false);
    waitFor([&] { return isShown(window(), "startupStopPrevious"); }, "offline with stop");
    look("startup-offline");
    paths.setCurrent(std::nullopt);
    view->retryNetwork();
    network(true);
    waitFor([&] { return isShown(window(), "recoveryStop"); }, "recovery");
    look("recovery-requires-stop");
    own.stopFails = true;
    click(window(), "recoveryStop");
    waitFor([&] { return isShown(window(), "recoveryRecheck"); }, "recovery failed");
    look("recovery-failed");
  }
  // The uninstall's confirmation as the controller shows it.
  static DirectUninstallAlerts::Alert removalConfirmation() {
    return {"이 앱의 VPN 구성을 제거할까요?",
            "이 앱의 VPN을 종료하고 네트워크 확장과 VPN 설정만 제거합니다. 계정·등록 기기·저장한 "
            "로그인 정보와 다른 VPN은 삭제하지 않습니다. 인터넷과 대화가 잠시 끊길 수 있습니다. "
            "완료 안내 후 앱을 휴지통으로 옮겨주세요.",
            {"취소", "VPN 구성 제거"}};
  }
  // Lets popups finish their entry and the window render the current state.
  void settleShown() {
    spinFor(std::chrono::milliseconds(150));
    settle(window());
  }
};

}  // namespace tesk::testing
