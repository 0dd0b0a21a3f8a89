// The window with the keyboard and the menu: the menu opens by keyboard and works over any alert
// or sheet, Return presses an alert's default button and otherwise the focused control, Return in
// a login field logs in, and Escape closes a sheet. CI runs these at scale 1 and 2.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeySequence>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <optional>

#include "App/KeyboardFixture.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskMac/app/MacUninstallAlerts.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk::testing {
namespace {

// Shows `alert` and notes the button it was answered with.
Async<void> showAndNote(std::shared_ptr<MacUninstallAlerts> alerts,
                        DirectUninstallAlerts::Alert alert, std::optional<int>* answer) {
  *answer = co_await alerts->show(std::move(alert));
}

TEST_F(AlertKeyboardTest, TheMenuRemovesTheConfigurationOverAnyAlertOrSheet) {
  open();
  signIn();
  const struct {
    const char* name;
    std::function<void()> show;
    const char* shownItem;
  } cases[] = {
      {"logout alert", [&] { view->setProperty("confirmLogout", true); }, "logoutAlert-message"},
      {"expiry alert", [&] { model->expiryReminder.set(std::string("3일 남았습니다.")); },
       "expiryAlert-message"},
      {"notice sheet", [&] { showNotice(); }, "noticeSheetTitle"},
      {"server sheet", [&] { view->setProperty("showServers", true); }, "serverSheetTitle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.show();
    waitFor([&] { return isShown(window(), c.shownItem); }, c.name);
    EXPECT_FALSE(findItem(window(), "homeScreen")->isEnabled()) << "the content stays usable";
    const int before = removals;
    click(window(), "menuBarItem");
    waitFor([&] { return isShown(window(), "menuRemove"); }, "menu open");
    click(window(), "menuRemove");
    waitFor([&] { return removals == before + 1; }, "removal started");
    view->closeAlert(QStringLiteral("confirmLogout"));
    view->dismissExpiryReminder();
    view->closeNotice();
    view->closeServers();
    waitFor([&] { return !isShown(window(), c.shownItem); }, "closed");
  }
  EXPECT_TRUE(findItem(window(), "homeScreen")->isEnabled());
}

TEST_F(AlertKeyboardTest, ReturnPressesTheDefaultButtonAndEscapeClosesSheets) {
  open();
  signIn();
  // An alert that only informs: Return is its "확인".
  model->expiryReminder.set(std::string("3일 남았습니다."));
  waitFor([&] { return isShown(window(), "expiryAlert-message"); }, "expiry alert");
  press(Qt::Key_Return);
  waitFor([&] { return !model->expiryReminder.value().has_value(); }, "reminder cleared");

  // A destructive alert: Return is "취소", so a stray Return never logs out.
  view->setProperty("confirmLogout", true);
  waitFor([&] { return isShown(window(), "logoutAlert-message"); }, "logout alert");
  EXPECT_TRUE(findItem(window(), "logoutAlert-cancel")->property("prominent").toBool());
  EXPECT_TRUE(findItem(window(), "logoutAlert-accept")->property("destructive").toBool());
  press(Qt::Key_Return);
  waitFor([&] { return !view->property("confirmLogout").toBool(); }, "alert closed");
  EXPECT_TRUE(model->account.value().has_value()) << "Return logged out";

  showNotice();
  waitFor([&] { return isShown(window(), "noticeSheetTitle"); }, "notice sheet");
  press(Qt::Key_Escape);
  waitFor([&] { return !view->selectedNotice().isValid(); }, "notice sheet closed by Escape");

  view->setProperty("showServers", true);
  waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet");
  press(Qt::Key_Escape);
  waitFor([&] { return !view->property("showServers").toBool(); }, "server sheet closed");
}

TEST_F(AlertKeyboardTest, ReturnInTheLoginFormLogsInWhenTheButtonWould) {
  open();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  view->setProperty("username", QStringLiteral("alice"));
  // Without a password the button is disabled (it cannot take the focus), and so is Return.
  focus("loginUsername");
  press(Qt::Key_Return);
  EXPECT_FALSE(findItem(window(), "loginSubmit")->isEnabled());
  EXPECT_EQ(service->count("login"), 0) << "logged in without a password";

  view->setProperty("password", QStringLiteral("secret"));
  const struct {
    const char* control;
    Qt::Key key;
  } cases[] = {{"loginUsername", Qt::Key_Return},
               {"loginPassword", Qt::Key_Return},
               {"loginPassword", Qt::Key_Enter},
               {"loginSubmit", Qt::Key_Return},
               {"loginSubmit", Qt::Key_Enter}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    // Refused, so the form stays for the next case.
    service->loginScript.then(
        ServiceReply<AccountSession>::fail(MemberFailure(MemberFailure::Kind::invalidCredentials)));
    const int before = service->count("login");
    focus(c.control);
    press(c.key);
    waitFor([&] { return service->count("login") == before + 1; }, "login sent");
    waitFor([&] { return !model->isLoggingIn.value(); }, "login refused");
    view->setProperty("password", QStringLiteral("secret"));
  }
}

// Return presses the focused button, row, tab or link, as Space does, once.
TEST_F(AlertKeyboardTest, ReturnPressesTheFocusedControl) {
  open();
  signIn();
  Notice notice = sampleNotice("0123456789abcdef0123456789abcdef");
  const struct {
    const char* name;
    std::function<void()> before;
    const char* control;
    std::function<bool()> done;
  } cases[] = {
      {"server selector", [] {}, "server-selector",
       [&] { return view->property("showServers").toBool(); }},
      {"server row", [] {}, "server-kr-2",
       [&] { return model->selectedServerID.value() == std::optional<std::string>("kr-2"); }},
      {"tab", [&] { view->closeServers(); }, "tab-alerts",
       [&] { return view->property("tab").toString() == QStringLiteral("alerts"); }},
      {"notice row",
       [&] {
         waitFor([&] { return !model->isLoadingNotices.value(); }, "notices loaded");
         model->notices.set({notice});
       },
       "notice-0123456789abcdef0123456789abcdef", [&] { return view->selectedNotice().isValid(); }},
      {"notice sheet's close button", [] {}, "noticeSheetClose",
       [&] { return !view->selectedNotice().isValid(); }},
      {"more notices", [&] { model->hasMore.set(true); }, "noticesMore",
       [&] { return service->count("notices") >= 2; }},
      {"account link", [&] { view->setTab(QStringLiteral("home")); }, "homeAccount",
       [&] { return view->property("tab").toString() == QStringLiteral("account"); }},
      {"support link", [] {}, "home-support", [&] { return !opened.empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    waitFor([&] { return isShown(window(), c.control); }, c.control);
    QSignalSpy clicks(findItem(window(), c.control), SIGNAL(clicked()));
    focus(c.control);
    press(Qt::Key_Return);
    waitFor(c.done, c.name);
    EXPECT_EQ(clicks.count(), 1);
  }

  // The power button, which without a tunnel only reports the press.
  view->setTab(QStringLiteral("home"));
  waitFor([&] { return isShown(window(), "connection-toggle"); }, "home");
  auto* power = findItem(window(), "connection-toggle");
  QSignalSpy presses(power, SIGNAL(clicked()));
  focus("connection-toggle");
  press(Qt::Key_Return);
  EXPECT_EQ(presses.count(), power->isEnabled() ? 1 : 0);
}

// The uninstall's confirmation is destructive like the others: Return answers "취소".
TEST_F(AlertKeyboardTest, ReturnOnTheUninstallConfirmationCancels) {
  auto alerts = std::make_shared<MacUninstallAlerts>([] {});
  open([&](MacOVViewParts& parts) { parts.uninstallAlerts = alerts; });
  signIn();
  const struct {
    DirectUninstallAlerts::Alert alert;
    std::optional<int> answer;
  } cases[] = {
      {{"이 앱의 VPN 구성을 제거할까요?",
        "이 앱의 VPN을 종료하고 네트워크 확장과 VPN 설정만 제거합니다.",
        {"취소", "VPN 구성 제거"}},
       0},
      {{"VPN 구성을 제거했습니다.", "계정과 등록 기기는 유지됩니다.", {"확인"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alert.messageText);
    std::optional<int> answer = -1;
    auto shown = spawn(runtime.executor(), showAndNote(alerts, c.alert, &answer));
    waitFor([&] { return isShown(window(), "uninstallAlert-message"); }, "uninstall alert");
    // Even with the focus on the removal button.
    focus("uninstallAlert-accept");
    press(Qt::Key_Return);
    waitFor([&] { return shown.done(); }, "answered");
    EXPECT_EQ(answer, c.answer);
    waitFor([&] { return !isShown(window(), "uninstallAlert-message"); }, "closed");
  }
}

// F10 opens the menu, over a sheet too, with its first item highlighted, so Return removes the
// configuration; Escape closes it and the focus is back where it was, with its ring. (The menu
// opened only by mouse.)
TEST_F(AlertKeyboardTest, TheMenuOpensByKeyboard) {
  open();
  signIn();
  waitFor([&] { return isShown(window(), "server-selector"); }, "home");
  for (const bool overSheet : {false, true}) {
    SCOPED_TRACE(overSheet ? "over the server sheet" : "over home");
    focus("server-selector");
    if (overSheet) {
      press(Qt::Key_Return);
      waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet");
      letOpen();
    }
    const std::string before = focusedName();
    press(Qt::Key_F10);
    waitFor([&] { return isShown(window(), "menuRemove"); }, "menu open");
    letOpen();
    press(Qt::Key_Escape);
    waitFor([&] { return !isShown(window(), "menuRemove"); }, "menu closed");
    letOpen();
    expectFocusWithRing(before.c_str());

    const int removals = this->removals;
    press(Qt::Key_F10);
    waitFor([&] { return isShown(window(), "menuRemove"); }, "menu open again");
    letOpen();
    press(Qt::Key_Return);
    waitFor([&] { return this->removals == removals + 1; }, "removal started");
    view->closeServers();
    waitFor([&] { return !isShown(window(), "serverSheetTitle"); }, "sheet closed");
  }
}

}  // namespace
}  // namespace tesk::testing
