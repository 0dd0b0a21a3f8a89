// The window with the keyboard and the menu: the menu works over any alert or sheet, Return
// presses an alert's default button and otherwise the focused control, Return in a login field
// logs in, Escape closes a sheet, the keys scroll where the focus is, and the focus goes back to
// where it was when an alert or sheet closes. CI runs these at scale 1 and 2.
#include <gtest/gtest.h>

#include <QKeySequence>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "App/AppFixture.hpp"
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

class AlertKeyboardTest : public AppFixture {
 protected:
  void press(Qt::Key key) {
    settle(window());
    QTest::keyClick(window(), key);
    spinFor(std::chrono::milliseconds(20));
  }
  // Gives the item the focus as the Tab key would.
  void focus(const char* name) {
    auto* item = findItem(window(), name);
    ASSERT_NE(item, nullptr) << name;
    item->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(item->hasActiveFocus()) << name;
  }
  void showNotice() {
    model->notices.set({sampleNotice("0123456789abcdef0123456789abcdef")});
    view->openNotice(0);
  }
  // The focus is on `name`, with its ring.
  void expectFocusWithRing(const char* name) {
    settle(window());
    auto* item = findItem(window(), name);
    ASSERT_NE(item, nullptr) << name;
    auto* focused = window()->activeFocusItem();
    EXPECT_EQ(focused, item) << "the focus is on "
                             << (focused != nullptr ? focused->objectName().toStdString() : "-")
                             << " ("
                             << (focused != nullptr ? focused->metaObject()->className() : "")
                             << ")";
    EXPECT_TRUE(item->property("visualFocus").toBool()) << name << " has no ring";
  }
  // How far the scroll area `name` is scrolled, and how far it can be.
  struct Scroll {
    double at;
    double end;
  };
  Scroll scrollOf(const char* name) {
    auto* area = findItem(window(), name);
    auto* flickable =
        area != nullptr ? area->property("contentItem").value<QQuickItem*>() : nullptr;
    if (flickable == nullptr) return {-1, -1};
    return {flickable->property("contentY").toDouble(),
            flickable->property("contentHeight").toDouble() - flickable->height()};
  }
};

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

// A long notice is read with the keys alone: the sheet opens with its body focused, and the
// arrows, Page Up and Down, Home and End scroll it; the list under it scrolls the same way.
TEST_F(AlertKeyboardTest, TheKeysScrollWhereTheFocusIs) {
  open();
  signIn();
  view->setTab(QStringLiteral("alerts"));
  waitFor([&] { return service->count("notices") >= 1 && !model->isLoadingNotices.value(); },
          "notices loaded");
  std::vector<Notice> notices;
  for (char digit : std::string("123456789abcdef"))
    notices.push_back(sampleNotice(std::string(32, digit)));
  std::string content;
  for (int line = 1; line <= 120; ++line) content += "공지 본문 " + std::to_string(line) + "줄\n";
  notices[0].content = content + "끝";
  model->notices.set(notices);

  struct Step {
    Qt::Key key;
    const char* where;  // "down" (further than before), "up", "top" or "end"
  };
  const auto walk = [&](const char* area, const std::vector<Step>& steps) {
    SCOPED_TRACE(area);
    ASSERT_GT(scrollOf(area).end, 200) << "too short to scroll";
    for (const auto& step : steps) {
      SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
      const double before = scrollOf(area).at;
      press(step.key);
      const Scroll now = scrollOf(area);
      const std::string where = step.where;
      if (where == "down") {
        EXPECT_GT(now.at, before);
      } else if (where == "up") {
        EXPECT_LT(now.at, before);
      } else if (where == "top") {
        EXPECT_EQ(now.at, 0);
      } else {
        EXPECT_NEAR(now.at, now.end, 0.5);
      }
    }
  };

  // The list, with the focus on its first row.
  waitFor([&] { return isShown(window(), "notice-11111111111111111111111111111111"); }, "rows");
  focus("notice-11111111111111111111111111111111");
  walk("contentScroll", {{Qt::Key_PageDown, "down"},
                         {Qt::Key_End, "end"},
                         {Qt::Key_PageUp, "up"},
                         {Qt::Key_Home, "top"}});

  view->openNotice(0);
  waitFor([&] { return isShown(window(), "noticeSheetContent"); }, "notice sheet");
  settle(window());
  EXPECT_TRUE(findItem(window(), "noticeSheetScroll")->hasActiveFocus())
      << "the body does not have the focus";
  walk("noticeSheetScroll", {{Qt::Key_Down, "down"},
                             {Qt::Key_PageDown, "down"},
                             {Qt::Key_End, "end"},
                             {Qt::Key_Up, "up"},
                             {Qt::Key_Home, "top"},
                             {Qt::Key_PageDown, "down"},
                             {Qt::Key_PageUp, "top"}});
  // Page Down reaches the end as well.
  for (int page = 0;
       page < 100 && scrollOf("noticeSheetScroll").at < scrollOf("noticeSheetScroll").end - 0.5;
       ++page)
    press(Qt::Key_PageDown);
  EXPECT_NEAR(scrollOf("noticeSheetScroll").at, scrollOf("noticeSheetScroll").end, 0.5);

  // Tab goes between the body and "닫기", each with its ring.
  press(Qt::Key_Tab);
  expectFocusWithRing("noticeSheetClose");
  press(Qt::Key_Tab);
  expectFocusWithRing("noticeSheetScroll");
}

// Whichever way an alert or sheet closes, the focus is back on the control that opened it, with
// its ring, and Tab goes on from there.
TEST_F(AlertKeyboardTest, TheFocusGoesBackToTheOpener) {
  open();
  signIn();
  const struct {
    const char* name;
    const char* tab;
    const char* opener;
    const char* shownItem;
    Qt::Key opens;
    // Closes it from the keyboard; the focus is in the alert or sheet.
    std::function<void()> close;
  } cases[] = {
      {"server sheet, Escape", "home", "server-selector", "serverSheetTitle", Qt::Key_Return,
       [&] { press(Qt::Key_Escape); }},
      {"server sheet, its close button", "home", "server-selector", "serverSheetTitle",
       Qt::Key_Space,
       [&] {
         focus("serverSheetClose");
         press(Qt::Key_Space);
       }},
      {"notice sheet, Escape", "alerts", "notice-0123456789abcdef0123456789abcdef",
       "noticeSheetTitle", Qt::Key_Return, [&] { press(Qt::Key_Escape); }},
      {"notice sheet, its close button", "alerts", "notice-0123456789abcdef0123456789abcdef",
       "noticeSheetTitle", Qt::Key_Space,
       [&] {
         press(Qt::Key_Tab);
         press(Qt::Key_Return);
       }},
      {"logout alert, Escape", "account", "accountLogout", "logoutAlert-message", Qt::Key_Return,
       [&] { press(Qt::Key_Escape); }},
      {"logout alert, Return (cancel)", "account", "accountLogout", "logoutAlert-message",
       Qt::Key_Space, [&] { press(Qt::Key_Return); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view->setTab(QString::fromUtf8(c.tab));
    if (std::string(c.tab) == "alerts") {
      waitFor([&] { return !model->isLoadingNotices.value(); }, "notices loaded");
      model->notices.set({sampleNotice("0123456789abcdef0123456789abcdef")});
    }
    waitFor([&] { return isShown(window(), c.opener); }, c.opener);
    focus(c.opener);
    press(c.opens);
    waitFor([&] { return isShown(window(), c.shownItem); }, c.name);
    settle(window());
    c.close();
    waitFor([&] { return !isShown(window(), c.shownItem); }, "closed");
    waitFor(
        [&] {
          return findItem(window(), "homeScreen") == nullptr ||
                 findItem(window(), c.opener)->isEnabled();
        },
        "content enabled");
    expectFocusWithRing(c.opener);
    // Tab goes on from the opener.
    auto* next = findItem(window(), c.opener)->nextItemInFocusChain(true);
    press(Qt::Key_Tab);
    EXPECT_EQ(window()->activeFocusItem(), next);
  }
  EXPECT_TRUE(model->account.value().has_value()) << "an alert logged out";

  // An alert that comes by itself leaves the focus where it was.
  view->setTab(QStringLiteral("home"));
  waitFor([&] { return isShown(window(), "connection-toggle"); }, "home");
  focus("server-selector");
  model->expiryReminder.set(std::string("3일 남았습니다."));
  waitFor([&] { return isShown(window(), "expiryAlert-message"); }, "expiry alert");
  press(Qt::Key_Return);
  waitFor([&] { return !isShown(window(), "expiryAlert-message"); }, "expiry alert closed");
  waitFor([&] { return findItem(window(), "server-selector")->isEnabled(); }, "content enabled");
  expectFocusWithRing("server-selector");

  // The power button keeps the focus and its ring while a stop disables it for a moment.
  model->connectionState.set(AppModel::ConnectionState::connected);
  waitFor([&] { return findItem(window(), "connection-toggle")->isEnabled(); }, "power enabled");
  focus("connection-toggle");
  model->connectionState.set(AppModel::ConnectionState::stopping);
  waitFor([&] { return !findItem(window(), "connection-toggle")->isEnabled(); }, "stopping");
  model->connectionState.set(AppModel::ConnectionState::connected);
  waitFor([&] { return findItem(window(), "connection-toggle")->isEnabled(); }, "connected");
  expectFocusWithRing("connection-toggle");
  model->connectionState.set(AppModel::ConnectionState::idle);
}

// On the device-limit screen: the revocation alerts give the focus back to their buttons.
TEST_F(AlertKeyboardTest, TheFocusGoesBackToTheRevokeButtons) {
  open();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  service->loginScript.then(ServiceReply<AccountSession>::fail(MemberFailure::deviceLimit(
      {{5, "windows", std::nullopt, false}, {6, "macos", std::nullopt, true}})));
  model->login("alice", "secret", false, false);
  waitFor([&] { return isShown(window(), "device-revoke-5"); }, "device rows");
  const struct {
    const char* opener;
    const char* shownItem;
  } cases[] = {{"device-revoke-5", "revokeAlert-message"},
               {"loginRevokeAll", "revokeAllAlert-message"}};
  for (const auto& c : cases) {
    for (const Qt::Key closing : {Qt::Key_Escape, Qt::Key_Return}) {
      SCOPED_TRACE(std::string(c.opener) + (closing == Qt::Key_Escape ? ", Escape" : ", Return"));
      waitFor([&] { return findItem(window(), c.opener)->isEnabled(); }, c.opener);
      focus(c.opener);
      press(Qt::Key_Return);
      waitFor([&] { return isShown(window(), c.shownItem); }, "alert");
      settle(window());
      press(closing);  // Return is "취소" here
      waitFor([&] { return !isShown(window(), c.shownItem); }, "closed");
      waitFor([&] { return findItem(window(), c.opener)->isEnabled(); }, "content enabled");
      expectFocusWithRing(c.opener);
    }
  }
  EXPECT_EQ(service->count("revokeDevice"), 0) << "Return or Escape revoked";
}

}  // namespace
}  // namespace tesk::testing
