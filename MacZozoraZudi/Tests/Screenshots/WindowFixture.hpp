#pragma once
// The window at its default size over the scripted services, for the screenshot and layout
// tests: a fixed wall clock, a signed-in member on request, and a settled frame.

#include <chrono>
#include <memory>
#include <string>

#include <QString>

#include "App/AppFixture.hpp"

namespace tesk::testing {

class WindowFixture : public AppFixture {
 protected:
  // Long values a member may have: 36 characters of user name, 30 of server name, a notice
  // title of 200.
  static constexpr const char* longUsername = "member.with.a.rather.long.name-20261";
  static constexpr const char* longServerName = "서울 프리미엄 게임 전용 고속 서버 07 (KT 회선)";
  static std::string longNoticeTitle() {
    QString title;
    while (title.size() < 200) title += QStringLiteral("서버 점검 및 요금 안내 공지 ");
    return title.left(200).toStdString();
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
  // Logs in (as `account` when given, else the service's default member) and waits for home.
  void signIn(std::optional<AccountSession> account = std::nullopt) {
    if (account) service->loginScript.then(ServiceReply<AccountSession>::ok(std::move(*account)));
    network(true);
    waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
    model->login("alice", "secret", false, false);
    waitFor([&] { return view->currentScreen() == MacScreen::home; }, "home");
  }
  // Lets popups finish their entry and the window render the current state.
  void settleShown() {
    spinFor(std::chrono::milliseconds(150));
    settle(window());
  }
};

}  // namespace tesk::testing
