// The window with the keyboard: the focus goes back to where it was when an alert or sheet
// closes, a reopened one starts where its first opening did, and a confirmed revoke leaves the
// focus on the nearest remaining control. CI runs these at scale 1 and 2.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <optional>
#include <string>
#include <vector>

#include "App/KeyboardFixture.hpp"
#include "TeskCore/membership/MemberFailure.hpp"

namespace tesk::testing {
namespace {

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

}  // namespace
}  // namespace tesk::testing
