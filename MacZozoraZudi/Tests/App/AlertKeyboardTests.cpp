// The window with the keyboard and the menu: the menu works over any alert or sheet, Return
// presses an alert's default button and otherwise the focused control, Return in a login field
// logs in, Escape closes a sheet, the keys scroll where the focus is, and the focus goes back to
// where it was when an alert or sheet closes. CI runs these at scale 1 and 2.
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
      // The focus stays on something the member sees, with its ring.
      expectFocusInView();
      EXPECT_TRUE(ringShown(window()->activeFocusItem())) << focusedName() << " has no ring";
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

// An alert or sheet opened again starts where its first opening did, whatever Tab did inside it
// the last time, and Space then presses nothing the member cannot see as focused. (The dialog, a
// focus scope, used to hand the focus back without its ring to the button Tab had reached: Space
// revoked the device, signed out, or chose automatic selection.)
TEST_F(AlertKeyboardTest, AReopenedAlertOrSheetStartsWhereItsFirstOpeningDid) {
  open();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  showDeviceLimit({5, 6});
  const struct {
    const char* name;
    std::function<void()> prepare;
    const char* opener;
    const char* shownItem;
    const char* tabTo;  // the control Tab reaches inside, the first time
    std::function<bool()> unharmed;
  } cases[] = {
      {"revoke alert", [] {}, "device-revoke-5", "revokeAlert-message", "revokeAlert-accept",
       [&] { return service->count("revokeDevice") == 0; }},
      {"logout alert",
       [&] {
         signIn();
         view->setTab(QStringLiteral("account"));
       },
       "accountLogout", "logoutAlert-message", "logoutAlert-accept",
       [&] { return model->account.value().has_value() && !model->isLoggingOut.value(); }},
      {"server sheet",
       [&] {
         view->setTab(QStringLiteral("home"));
         model->selectServer("kr-2");
       },
       "server-selector", "serverSheetTitle", "server-automatic",
       [&] {
         return !model->automaticServerSelection.value() &&
                model->selectedServerID.value() == std::optional<std::string>("kr-2");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    waitFor([&] { return isShown(window(), c.opener); }, c.opener);
    focus(c.opener);
    press(Qt::Key_Return);
    waitFor([&] { return isShown(window(), c.shownItem); }, "first opening");
    letOpen();
    // Where the first opening put the focus (rows made anew keep their names).
    const std::string start = focusedName();
    const bool startIsTabStop = window()->activeFocusItem()->activeFocusOnTab();
    tabUntil(c.tabTo);
    expectFocusWithRing(c.tabTo);
    press(Qt::Key_Escape);
    waitFor([&] { return !isShown(window(), c.shownItem); }, "closed");
    waitFor([&] { return findItem(window(), c.opener)->isEnabled(); }, "content enabled");
    expectFocusWithRing(c.opener);

    press(Qt::Key_Return);
    waitFor([&] { return isShown(window(), c.shownItem); }, "second opening");
    letOpen();
    EXPECT_EQ(focusedName(), start) << "the second opening put the focus elsewhere";
    EXPECT_EQ(window()->activeFocusItem()->activeFocusOnTab(), startIsTabStop);
    auto* focused = window()->activeFocusItem();
    if (focused != nullptr && focused->activeFocusOnTab()) {
      EXPECT_TRUE(ringShown(focused)) << focusedName() << " has no ring";
    }
    press(Qt::Key_Space);
    EXPECT_TRUE(c.unharmed()) << "Space acted on " << focusedName();
    if (isShown(window(), c.shownItem)) press(Qt::Key_Escape);
    waitFor([&] { return !isShown(window(), c.shownItem); }, "closed again");
    EXPECT_TRUE(c.unharmed());
  }
}

// A confirmed revocation removes the row that opened it: the focus goes to the nearest remaining
// control, with its ring and in view: the next row's "삭제", else the previous one's, else the
// form's first control. (It used to fall on nothing, out of view, so Tab started at the top.) A
// "전체 삭제" left shown but disabled hands the focus to the next enabled control.
TEST_F(AlertKeyboardTest, AConfirmedRevokeLeavesTheFocusOnTheNearestRemainingControl) {
  open();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  const std::vector<std::int64_t> twelve{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const struct {
    const char* name;
    std::vector<std::int64_t> devices;
    bool withCurrent;
    const char* opener;
    const char* accept;
    int revoked;
    const char* next;
  } cases[] = {
      {"a middle row", twelve, true, "device-revoke-6", "revokeAlert-accept", 1, "device-revoke-7"},
      {"the last row", twelve, true, "device-revoke-12", "revokeAlert-accept", 1,
       "device-revoke-11"},
      // The current device stays listed and "삭제 가능한 기기 전체 삭제" stays shown, disabled.
      {"every removable row",
       {3, 4, 5},
       true,
       "loginRevokeAll",
       "revokeAllAlert-accept",
       3,
       "loginBack"},
      {"every row",
       {3, 4, 5},
       false,
       "loginRevokeAll",
       "revokeAllAlert-accept",
       3,
       "loginUsername"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    showDeviceLimit(c.devices, c.withCurrent);
    const int before = service->count("revokeDevice");
    focus(c.opener);
    press(Qt::Key_Return);
    waitFor([&] { return isShown(window(), c.accept); }, "alert");
    focus(c.accept);
    press(Qt::Key_Space);
    waitFor(
        [&] {
          return service->count("revokeDevice") == before + c.revoked &&
                 !model->isRevokingDevice.value();
        },
        "revoked");
    auto* next = findItem(window(), c.next);
    spinUntil([&] { return next != nullptr && next->hasActiveFocus(); }, std::chrono::seconds(2));
    expectFocusWithRing(c.next);
    expectFocusInView();
  }
}

// With 50 servers the sheet opens with the chosen one in view and focused; Up and Down go from
// row to row, the page keys, Home and End scroll and the focus stays on a row in view; Space
// chooses the row the member sees focused, and nothing while the focused row is scrolled away.
// (The sheet used to open at its top with nothing focused, and the keys scrolled the focus away.)
TEST_F(AlertKeyboardTest, TheServerSheetKeepsTheFocusedRowInView) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 50; ++i) ids.push_back((i < 10 ? "s0" : "s") + std::to_string(i));
  open();
  signIn(sampleAccount(ids));
  model->selectServer("s25");
  const auto rowNumber = [&] {
    const std::string name = focusedName();
    return name.rfind("server-s", 0) == 0 ? std::stoi(name.substr(8)) : -1;
  };
  focus("server-selector");
  press(Qt::Key_Return);
  waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet");
  letOpen();
  expectFocusWithRing("server-s25");
  expectFocusInView();

  const struct {
    Qt::Key key;
    int to;     // the row number the focus goes to; 0: any row further down, -1: further up
    double at;  // where the view is then: -1 anywhere, else 0 (top) or 1 (end)
  } steps[] = {
      {Qt::Key_Down, 26, -1}, {Qt::Key_Up, 25, -1},     {Qt::Key_PageDown, 0, -1},
      {Qt::Key_End, 0, 1},    {Qt::Key_PageUp, -1, -1}, {Qt::Key_Home, -1, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
    const int before = rowNumber();
    press(step.key);
    const int now = rowNumber();
    if (step.to > 0) {
      EXPECT_EQ(now, step.to);
    }
    if (step.to == 0) {
      EXPECT_GT(now, before);
    }
    if (step.to < 0) {
      EXPECT_LT(now, before);
    }
    EXPECT_TRUE(ringShown(window()->activeFocusItem())) << focusedName() << " has no ring";
    expectFocusInView();
    const Scroll scroll = scrollOf("serverSheetScroll");
    if (step.at == 0) {
      EXPECT_EQ(scroll.at, 0);
    }
    if (step.at == 1) {
      EXPECT_NEAR(scroll.at, scroll.end, 0.5);
    }
  }
  press(Qt::Key_Down);
  press(Qt::Key_Down);
  const std::string chosen = focusedName();
  ASSERT_EQ(chosen.rfind("server-s", 0), 0u) << chosen;
  press(Qt::Key_Space);
  waitFor([&] { return !view->property("showServers").toBool(); }, "chosen");
  EXPECT_EQ(model->selectedServerID.value(), std::optional<std::string>(chosen.substr(7)));

  // A row scrolled out of view, as the mouse wheel leaves it, is not pressed by Space or Return.
  focus("server-selector");
  press(Qt::Key_Return);
  waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet again");
  letOpen();
  focus("server-s01");
  auto* flickable =
      findItem(window(), "serverSheetScroll")->property("contentItem").value<QQuickItem*>();
  flickable->setProperty("contentY", scrollOf("serverSheetScroll").end);
  settle(window());
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
    press(key);
    EXPECT_TRUE(view->property("showServers").toBool()) << "a row out of view was pressed";
  }
  EXPECT_EQ(model->selectedServerID.value(), std::optional<std::string>(chosen.substr(7)));
  view->closeServers();
}

// After "더 보기" the focus is on the first row of the new page, at the view's top and ringed, so
// the member reads on from there. (It used to go back to "더 보기", far below, with no ring.) The
// row takes the focus where the column places it. (It took it at times before, at the column's
// top: the view went up there and back down, and came to rest short of where it had been.)
TEST_F(AlertKeyboardTest, MoreNoticesPutsTheFocusOnTheFirstNewRow) {
  auto nextPage = std::make_shared<FakeGate>();
  service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
      .then(ServiceReply<NoticePage>::gated(nextPage, noticePage(21)));
  openNotices();
  focus("noticesMore");
  press(Qt::Key_Return);
  waitFor([&] { return nextPage->waiting() == 1 && model->isLoadingNotices.value(); },
          "next page asked for");
  // Where the first new row lay when it took the focus: the view scrolls to it there.
  const std::string first = "notice-" + std::string(30, '0') + "21";
  std::optional<qreal> focusedAt;
  QObject watching;  // ends the watch with this test, before what it writes to goes
  QObject::connect(window(), &QQuickWindow::activeFocusItemChanged, &watching, [&] {
    const QQuickItem* item = window()->activeFocusItem();
    if (item != nullptr && item->objectName().toStdString() == first && !focusedAt)
      focusedAt = item->y();
  });
  nextPage->open();
  waitFor([&] { return !model->isLoadingNotices.value(); }, "next page");
  auto* row = findItem(window(), first);
  ASSERT_NE(row, nullptr);
  waitFor([&] { return row->hasActiveFocus(); }, "the first new row focused");
  settle(window());
  ASSERT_TRUE(focusedAt.has_value());
  EXPECT_EQ(*focusedAt, row->y()) << "focused before the column placed it";
  expectFocusWithRing(first.c_str());
  expectFocusInView();
  // At the view's top, the new page below it: the same place however far the view had followed
  // "더 보기" down as the rows came in.
  expectAtViewTop(row);
  // Tab goes on to the next new row.
  press(Qt::Key_Tab);
  expectFocusWithRing(("notice-" + std::string(30, '0') + "22").c_str());
}

// Each notice opens at its top with its body focused and ringed, whatever the last one was left
// at. (The second opened where the first was read to, title off the top, the focus on "닫기".)
TEST_F(AlertKeyboardTest, EachNoticeOpensAtItsTopWithTheBodyFocused) {
  open();
  signIn();
  view->setTab(QStringLiteral("alerts"));
  waitFor([&] { return !model->isLoadingNotices.value(); }, "notices loaded");
  std::string content;
  for (int line = 1; line <= 120; ++line) content += "공지 본문 " + std::to_string(line) + "줄\n";
  std::vector<Notice> notices{sampleNotice(std::string(32, '1')),
                              sampleNotice(std::string(32, '2'))};
  for (auto& notice : notices) notice.content = content;
  model->notices.set(notices);
  const std::string rows[] = {"notice-" + std::string(32, '1'), "notice-" + std::string(32, '2')};
  for (const auto& row : rows) {
    SCOPED_TRACE(row);
    waitFor([&] { return isShown(window(), row); }, "row");
    focus(row.c_str());
    press(Qt::Key_Return);
    waitFor([&] { return isShown(window(), "noticeSheetContent"); }, "notice sheet");
    letOpen();
    EXPECT_EQ(scrollOf("noticeSheetScroll").at, 0) << "opened scrolled";
    expectFocusWithRing("noticeSheetScroll");
    // Read to the end, then closed from "닫기".
    press(Qt::Key_End);
    ASSERT_GT(scrollOf("noticeSheetScroll").at, 200);
    tabUntil("noticeSheetClose");
    press(Qt::Key_Return);
    waitFor([&] { return !isShown(window(), "noticeSheetContent"); }, "closed");
  }
}

// While "더 보기" loads the next page its progress shows by the button, and a failed page's error
// by it too, both in view with the button, whether the keyboard or the mouse pressed it. (The
// indicator showed far above the view and pushed the button under the tab bar; the error showed
// at the top of the list.)
TEST_F(AlertKeyboardTest, MoreNoticesShowsItsProgressAndItsFailureByTheButton) {
  auto nextPage = std::make_shared<FakeGate>();
  service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
      .then(ServiceReply<NoticePage>::gated(nextPage, std::nullopt,
                                            std::make_exception_ptr(std::runtime_error("down"))))
      .then(ServiceReply<NoticePage>::gated(nextPage, std::nullopt,
                                            std::make_exception_ptr(std::runtime_error("down"))));
  openNotices();
  auto* more = findItem(window(), "noticesMore");
  for (const bool byKeyboard : {true, false}) {
    SCOPED_TRACE(byKeyboard ? "Return" : "a click");
    if (byKeyboard) {
      focus("noticesMore");
      press(Qt::Key_Return);
    } else {
      // The mouse finds the button where the view shows it.
      auto* flickable =
          findItem(window(), "contentScroll")->property("contentItem").value<QQuickItem*>();
      flickable->setProperty("contentY", scrollOf("contentScroll").end);
      settle(window());
      click(window(), "noticesMore");
    }
    waitFor([&] { return nextPage->waiting() == 1 && model->isLoadingNotices.value(); },
            "next page asked for");
    const auto indicators = shownItems("QQuickBusyIndicator");
    EXPECT_EQ(indicators.size(), 1u) << "one progress indicator";
    for (auto* indicator : indicators) expectInView(indicator, "the progress");
    expectInView(more, "더 보기");

    nextPage->open();
    waitFor([&] { return !model->isLoadingNotices.value(); }, "the page failed");
    settle(window());
    const auto errors = shownItems("QQuickText", model->noticeError.value().value_or("?"));
    ASSERT_EQ(errors.size(), 1u) << "one error text";
    expectInView(errors.front(), "the error");
    expectInView(more, "더 보기");
    EXPECT_TRUE(shownItems("QQuickBusyIndicator").empty());
    if (byKeyboard) {
      expectFocusWithRing("noticesMore");
    }
    if (!service->noticeScript.queued.empty()) {
      nextPage = std::make_shared<FakeGate>();
      service->noticeScript.queued.front().gate = nextPage;
    }
  }
}

// Tab or Shift+Tab while a page loads goes on from "더 보기", and the page's arrival leaves the
// focus where the member took it. (Tab went to the top, and the arrival pulled the focus to the
// first new row.)
TEST_F(AlertKeyboardTest, TabDuringAPageLoadKeepsTheMembersPlace) {
  std::vector<std::shared_ptr<FakeGate>> gates{std::make_shared<FakeGate>(),
                                               std::make_shared<FakeGate>()};
  service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
      .then(ServiceReply<NoticePage>::gated(gates[0], noticePage(21)))
      .then(ServiceReply<NoticePage>::gated(gates[1], noticePage(41)));
  openNotices();
  const struct {
    Qt::Key key;
    int lastRow;  // the last row listed before the page
  } cases[] = {{Qt::Key_Tab, 20}, {Qt::Key_Backtab, 40}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
    auto* more = findItem(window(), "noticesMore");
    // Where the key goes from "더 보기" when nothing loads (rows are made anew with the page, so
    // they are known by name).
    QQuickItem* next = c.key == Qt::Key_Tab ? more->nextItemInFocusChain(true) : nullptr;
    const std::string expected = next != nullptr
                                     ? next->objectName().toStdString()
                                     : "notice-" + std::string(30, '0') + std::to_string(c.lastRow);
    ASSERT_FALSE(expected.empty());
    focus("noticesMore");
    press(Qt::Key_Return);
    waitFor([&] { return gates[i]->waiting() == 1 && model->isLoadingNotices.value(); },
            "next page asked for");
    press(c.key);
    expectFocusWithRing(expected.c_str());
    gates[i]->open();
    waitFor([&] { return !model->isLoadingNotices.value(); }, "next page");
    // The first new row would take the focus once it is placed, on the loop's next turns.
    letOpen();
    spinFor(std::chrono::milliseconds(50));
    expectFocusWithRing(expected.c_str());
  }
}

// An alert that comes over an open sheet (the expiry reminder; the quit failure of Ctrl+Q) gives
// the focus back to the control the member left in the sheet, with its ring. (It went to the
// server sheet's scroll area, or to the notice body without its ring.)
TEST_F(AlertKeyboardTest, AnAlertOverASheetGivesTheFocusBackToTheControlLeft) {
  open();
  signIn();
  waitFor([&] { return isShown(window(), "server-selector"); }, "home");
  const auto expiry = [&] { model->expiryReminder.set(std::string("3일 남았습니다.")); };
  const auto quit = [&] {
    own.stopFails = true;
    QTest::keyClick(window(), Qt::Key_Q, Qt::ControlModifier);
  };
  const struct {
    const char* name;
    bool servers;  // the server sheet, else a notice
    Qt::Key move;  // pressed in the sheet before the alert (none: Qt::Key_unknown)
    std::function<void()> alert;
    const char* alertItem;
  } cases[] = {
      {"server sheet, expiry reminder", true, Qt::Key_Down, expiry, "expiryAlert-message"},
      {"server sheet, quit failure", true, Qt::Key_Up, quit, "quitFailureAlert-message"},
      {"notice, expiry reminder", false, Qt::Key_unknown, expiry, "expiryAlert-message"},
      {"notice's close button, quit failure", false, Qt::Key_Tab, quit, "quitFailureAlert-message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.servers) {
      view->setProperty("showServers", true);
      waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet");
    } else {
      showNotice();
      waitFor([&] { return isShown(window(), "noticeSheetTitle"); }, "notice sheet");
    }
    letOpen();
    if (c.move != Qt::Key_unknown) press(c.move);
    const std::string left = focusedName();
    ASSERT_TRUE(ringShown(window()->activeFocusItem())) << left << " has no ring";
    c.alert();
    waitFor([&] { return isShown(window(), c.alertItem); }, "the alert");
    letOpen();
    press(Qt::Key_Return);
    waitFor([&] { return !isShown(window(), c.alertItem); }, "the alert closed");
    letOpen();
    expectFocusWithRing(left.c_str());
    own.stopFails = false;
    view->closeServers();
    view->closeNotice();
    waitFor(
        [&] {
          return !isShown(window(), "serverSheetTitle") && !isShown(window(), "noticeSheetTitle");
        },
        "sheet closed");
  }
}

// With 200 servers End reaches the last one; after the wheel scrolled the focused row away, Down
// goes on from the first row in view and Up from the last one, and the view stays. (End stopped
// at the second-to-last row; Down jumped the view back to the row scrolled away.)
TEST_F(AlertKeyboardTest, EndReachesTheLastServerAndTheArrowsGoOnFromTheView) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 200; ++i)
    ids.push_back((i < 10 ? "s00" : i < 100 ? "s0" : "s") + std::to_string(i));
  open();
  signIn(sampleAccount(ids));
  model->selectServer("s100");
  focus("server-selector");
  press(Qt::Key_Return);
  waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet");
  letOpen();
  expectFocusWithRing("server-s100");
  press(Qt::Key_End);
  expectFocusWithRing("server-s200");
  expectFocusInView();
  EXPECT_NEAR(scrollOf("serverSheetScroll").at, scrollOf("serverSheetScroll").end, 0.5);

  auto* flickable =
      findItem(window(), "serverSheetScroll")->property("contentItem").value<QQuickItem*>();
  const struct {
    const char* from;  // the focused row the wheel scrolls away
    double to;         // where the wheel leaves the view, of its whole scroll
    Qt::Key key;
  } cases[] = {{"server-s010", 0.5, Qt::Key_Down}, {"server-s190", 0.5, Qt::Key_Up}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    focus(c.from);
    settle(window());
    const double at = scrollOf("serverSheetScroll").end * c.to;
    flickable->setProperty("contentY", at);
    settle(window());
    press(c.key);
    expectFocusInView();
    EXPECT_TRUE(ringShown(window()->activeFocusItem())) << focusedName() << " has no ring";
    EXPECT_NE(focusedName(), c.from);
    // The view moved no further than one row's way from where the wheel left it.
    EXPECT_NEAR(scrollOf("serverSheetScroll").at, at, 80) << "the view jumped";
  }
  view->closeServers();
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
