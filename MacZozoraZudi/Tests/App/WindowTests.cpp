// The real window and QML, offscreen: start-up and recovery screens, overlay and menu, the pill,
// the notice sheet, fonts, and the ways to quit.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "App/AppFixture.hpp"
#include "TeskMac/app/MacBrand.hpp"

namespace tesk::testing {
namespace {

using S = StartupPreparation::State;
using R = OVStartupRecovery::State;

// Adds helpers that find QML items by objectName in the fixture's window, so each test can check
// visibility and click by name.
class WindowTest : public AppFixture {
 protected:
  bool shown(const char* name) { return isShown(window(), name); }
  // After the click it spins the event loop for 10 ms, so whatever the click sets off has been
  // handled before the next assertion.
  void clickOn(const char* name) {
    click(window(), name);
    spinFor(std::chrono::milliseconds(10));
  }
  // Brings the network up, waits for the login screen, logs in and waits for the home screen.
  // Tests that need the signed-in screens (the pill, the notice sheet, the expiry alert) call it
  // after open().
  void signIn() {
    network(true);
    waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login screen");
    model->login("alice", "secret", false, false);
    waitFor([&] { return view->currentScreen() == MacScreen::home; }, "home screen");
  }
};

// Launches with one connection reported as connected. With the network down, the offline items and
// the retry button must replace the preparing text. Once recovery reaches requiresStop, the stop
// button must show, with one stop counted so far.
TEST_F(WindowTest, StartupScreenOfflineRetryAndStopOfThePreviousConnection) {
  own.statuses = {OVSystemStatus::connected};
  own.stopBringsDown = false;  // the automatic stop at launch leaves it up
  open();
  EXPECT_TRUE(shown("startupScreen"));
  EXPECT_TRUE(shown("startupPreparing"));
  EXPECT_TRUE(shown("startupIndicator"));
  EXPECT_FALSE(shown("startupRetry"));

  network(false);
  waitFor([&] { return shown("startupOffline"); }, "offline items");
  EXPECT_TRUE(shown("startupRetry"));
  EXPECT_FALSE(shown("startupPreparing"));
  waitFor([&] { return recovery->state.value() == R::requiresStop; }, "requiresStop");
  waitFor([&] { return shown("startupStopPrevious"); }, "stop button");
  EXPECT_EQ(own.stops, 1);  // the automatic one

  // Retry: back to the preparing text, and the recovery is checked again.
  const int inspections = own.inspections;
  paths.setCurrent(std::nullopt);  // the restarted check waits for the next report
  clickOn("startupRetry");
  EXPECT_TRUE(shown("startupPreparing"));
  waitFor([&] { return own.inspections > inspections; }, "re-check");
  network(false);
  waitFor([&] { return shown("startupStopPrevious"); }, "offline again");

  // From here a stop takes the connection down. The click must count a second stop and one more
  // network start, and return to the preparing text. With the network up it must then reach the
  // login screen.
  own.stopBringsDown = true;
  const int started = paths.started();
  paths.setCurrent(std::nullopt);
  clickOn("startupStopPrevious");
  waitFor([&] { return own.stops == 2; }, "stop");
  waitFor([&] { return paths.started() == started + 1; }, "network restart");
  waitFor([&] { return shown("startupPreparing"); }, "preparing after the stop");
  network(true);
  waitFor([&] { return shown("loginScreen"); }, "login screen");
  EXPECT_FALSE(shown("tab-home")) << "the tab bar shows before sign-in";
}

// Inspections are held at first, so the recovery screen shows only its indicator. Releasing them
// offers the stop. A failing stop must leave recovery failed, offering only the re-check, with
// neither the stop button nor the indicator.
TEST_F(WindowTest, RecoveryScreenStates) {
  own.holdInspections = true;
  own.statuses = {OVSystemStatus::connected};
  own.stopBringsDown = false;
  open();
  network(true);
  waitFor([&] { return shown("recoveryScreen"); }, "recovery screen");
  EXPECT_TRUE(shown("recoveryIndicator"));
  EXPECT_FALSE(shown("recoveryStop"));
  own.holdInspections = false;
  waitFor([&] { return shown("recoveryStop"); }, "stop offered");
  EXPECT_TRUE(shown("recoveryRequiresStop"));
  EXPECT_FALSE(shown("recoveryRecheck"));

  own.stopFails = true;
  clickOn("recoveryStop");
  waitFor([&] { return recovery->state.value() == R::failed; }, "failed stop");
  waitFor([&] { return shown("recoveryRecheck"); }, "re-check offered");
  EXPECT_FALSE(shown("recoveryStop"));
  EXPECT_FALSE(shown("recoveryIndicator"));

  // With no status reported any more, the re-check is expected to end at the login screen.
  own.statuses = {};
  clickOn("recoveryRecheck");
  waitFor([&] { return shown("loginScreen"); }, "login after re-check");
}

// While removal blocks, a click on the start-up quit button beneath the overlay must not start
// termination, checked after a further 30 ms. The menu must still open, and its remove entry must
// start exactly one removal.
TEST_F(WindowTest, TheOverlayBlocksClicksButTheMenuStillWorks) {
  open();
  removalMessage.set("이 앱의 VPN을 안전하게 정리하는 중입니다.");
  removalBlocks.set(true);
  waitFor([&] { return shown("removalOverlay"); }, "overlay");
  EXPECT_EQ(textOf(window(), "removalMessage"), "이 앱의 VPN을 안전하게 정리하는 중입니다.");
  clickOn("startupQuit");
  spinFor(std::chrono::milliseconds(30));
  EXPECT_FALSE(terminator->terminating()) << "a click went through the overlay";

  clickOn("menuBarItem");
  waitFor([&] { return shown("menuRemove"); }, "menu open");
  clickOn("menuRemove");
  waitFor([&] { return removals == 1; }, "uninstall started from the menu");
}

// The pill is hidden before sign-in. After sign-in each state sets its label, and the dot is cyan
// only for connected. Stopping and cleanupRequired show the same label as connecting.
TEST_F(WindowTest, ThePillInEveryConnectionState) {
  open();
  EXPECT_FALSE(shown("statusPill"));
  signIn();
  EXPECT_TRUE(shown("statusPill"));
  const struct {
    AppModel::ConnectionState state;
    const char* label;
    bool cyan;
  } cases[] = {
      {AppModel::ConnectionState::connected, "연결됨", true},
      {AppModel::ConnectionState::idle, "연결대기", false},
      {AppModel::ConnectionState::connecting, "상태 확인 중", false},
      {AppModel::ConnectionState::stopping, "상태 확인 중", false},
      {AppModel::ConnectionState::cleanupRequired, "상태 확인 중", false},
  };
  for (const auto& c : cases) {
    model->connectionState.set(c.state);
    spinFor(std::chrono::milliseconds(5));
    EXPECT_EQ(textOf(window(), "statusPillLabel"), c.label);
    const auto colour = findItem(window(), "statusPillDot")->property("color").value<QColor>();
    EXPECT_EQ(colour == MacBrand::cyan(), c.cyan) << c.label;
  }
  // The loop ends on cleanupRequired, so the model is left idle afterwards.
  model->connectionState.set(AppModel::ConnectionState::idle);
}

// Markup in the title and content must come back as the same literal string. The content must be
// plain text, read-only and selectable with the mouse, and the close button must clear the
// selected notice.
TEST_F(WindowTest, TheNoticeSheetShowsMarkupLiterally) {
  open();
  signIn();
  // If this were rendered as rich text, the tags would drop out of the displayed text and the
  // equality checks below would fail.
  const std::string hostile = "<b>x</b><img src=file:///etc/passwd>";
  Notice notice = sampleNotice("0123456789abcdef0123456789abcdef");
  notice.title = hostile;
  notice.content = hostile;
  model->notices.set({notice});
  view->openNotice(0);
  waitFor([&] { return shown("noticeSheetTitle"); }, "notice sheet");
  EXPECT_EQ(textOf(window(), "noticeSheetTitle"), hostile);
  auto* content = findItem(window(), "noticeSheetContent");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->property("text").toString().toStdString(), hostile);
  EXPECT_EQ(content->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_TRUE(content->property("readOnly").toBool());
  EXPECT_TRUE(content->property("selectByMouse").toBool());
  clickOn("noticeSheetClose");
  waitFor([&] { return !view->selectedNotice().isValid(); }, "sheet closed");
}

// Runs twice, first with the accept button and then with Escape. Each time the model's reminder
// must be cleared and the alert must close.
TEST_F(WindowTest, TheExpiryAlertIsClearedHoweverItIsDismissed) {
  open();
  signIn();
  for (const bool byEscape : {false, true}) {
    model->expiryReminder.set(std::string("이용 기간이 3일 남았습니다."));
    waitFor([&] { return shown("expiryAlert-message"); }, "expiry alert");
    if (byEscape) {
      QTest::keyClick(window(), Qt::Key_Escape);
    } else {
      clickOn("expiryAlert-accept");
    }
    waitFor([&] { return !model->expiryReminder.value().has_value(); }, "reminder cleared");
    waitFor([&] { return !shown("expiryAlert-message"); }, "alert closed");
  }
}

// One click must raise the activity count by exactly one and open exactly one address, the support
// page's.
TEST_F(WindowTest, AClickOnAButtonIsOneActivityAndTheSupportLinkOpensTheOfficialPage) {
  open();
  const int before = view->activityCount();
  clickOn("home-support");
  EXPECT_EQ(view->activityCount(), before + 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], UrlOpener::address(UrlOpener::Page::support));
}

// Closing the window must finish quitting once, with exactly one stop. The window must still be
// visible when finished reaches 1.
TEST_F(WindowTest, ClosingTheWindowAndTheStartupQuitButtonEachRunOneCleanup) {
  open();
  window()->close();
  waitFor([&] { return finished == 1; }, "quit by closing");
  EXPECT_TRUE(window()->isVisible()) << "the window went before the delegate allowed it";
  EXPECT_EQ(own.stops, 1);
}

// The same quit path through the start-up screen's button: one finish and one stop.
TEST_F(WindowTest, TheStartupQuitButtonRunsOneCleanup) {
  open();
  clickOn("startupQuit");
  waitFor([&] { return finished == 1; }, "quit by the start-up button");
  EXPECT_EQ(own.stops, 1);
}

// Both families must resolve to themselves rather than a fallback, and must contain the characters
// checked. A flag is a pair of regional indicators, here K and R.
TEST(AppFonts, KoreanAndFlagsComeFromRealFonts) {
  const QFont korean(MacBrand::fontFamily());
  EXPECT_EQ(QFontInfo(korean).family(), MacBrand::fontFamily());
  const QFontMetrics metrics(korean);
  for (const char32_t c : {U'테', U'스', U'크'}) EXPECT_TRUE(metrics.inFontUcs4(c));
  const QFont emoji(QStringLiteral("Noto Color Emoji"));
  EXPECT_EQ(QFontInfo(emoji).family(), QStringLiteral("Noto Color Emoji"));
  const QFontMetrics emojiMetrics(emoji);
  EXPECT_TRUE(emojiMetrics.inFontUcs4(0x1F1F0));  // regional indicator K
  EXPECT_TRUE(emojiMetrics.inFontUcs4(0x1F1F7));  // regional indicator R
}

}  // namespace
}  // namespace tesk::testing
