// The member's screens in the real window: the login form, service text shown literally, the
// running time, and the server sheet's refusal.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "App/AppFixture.hpp"
#include "TeskMac/system/MacTerminationBridge.hpp"

namespace tesk::testing {
namespace {

// Fixture whose wall clock the test controls; the view reads time through a lambda that shares the
// clock.
class MemberWindowTest : public AppFixture {
 protected:
  // Shared with the view, which outlives this part of the fixture.
  std::shared_ptr<WallTime> clockNow =
      std::make_shared<WallTime>(std::chrono::seconds(1'800'000'000));
  // Advancing `now` changes the shared value the view reads, so the next tick shows the new time.
  WallTime& now = *clockNow;
  // Opens the window with the injected clock and then any further configuration. It turns the
  // network on and waits for the login screen.
  void openReady(const std::function<void(MacOVViewParts&)>& configure = {}) {
    open([this, configure](MacOVViewParts& parts) {
      // The view calls this lambda for every reading, so a change made through `now` shows on its
      // next tick.
      parts.wallClock = [clock = clockNow] { return *clock; };
      if (configure) configure(parts);
    });
    network(true);
    waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login screen");
  }
  // Types each character as its Latin-1 key, so only Latin-1 text arrives intact.
  void type(const char* field, const QString& text) {
    click(window(), field);
    for (const QChar c : text) QTest::keyClick(window(), c.toLatin1());
    spinFor(std::chrono::milliseconds(5));
  }
};

// Submit stays disabled until both fields have text, and a password made only of spaces counts.
// The automatic-login switch alone makes the login remember and also turns automatic login on.
TEST_F(MemberWindowTest, TheLoginFormSendsTheFieldsAndTheOneSwitchForBoth) {
  openReady();
  EXPECT_FALSE(findItem(window(), "loginSubmit")->isEnabled());
  type("loginUsername", "alice");
  EXPECT_FALSE(findItem(window(), "loginSubmit")->isEnabled());
  type("loginPassword", "   ");
  EXPECT_TRUE(findItem(window(), "loginSubmit")->isEnabled()) << "a password of spaces counts";

  // Revealing keeps the text and the hints that keep it out of suggestions.
  auto* password = findItem(window(), "loginPassword");
  // The hints are checked as a mask, so other hints may be set as well.
  const int hints = Qt::ImhSensitiveData | Qt::ImhNoPredictiveText;
  EXPECT_EQ(password->property("inputMethodHints").toInt() & hints, hints);
  click(window(), "loginReveal");
  spinFor(std::chrono::milliseconds(5));
  EXPECT_EQ(password->property("text").toString(), QStringLiteral("   "));
  EXPECT_EQ(password->property("echoMode").toInt(), 0);  // TextInput.Normal
  EXPECT_EQ(password->property("inputMethodHints").toInt() & hints, hints);

  click(window(), "loginAutomatic");
  click(window(), "loginSubmit");
  waitFor([&] { return view->currentScreen() == MacScreen::home; }, "signed in");
  EXPECT_EQ(service->count("login(alice,remember)"), 1);
  EXPECT_EQ(service->count("setAutomaticLoginEnabled(true)"), 1);
}

TEST_F(MemberWindowTest, ServiceAndUserTextShowsLiterally) {
  // Markup that a rich-text item would interpret. The notice row, the account's username and the
  // server sheet must each show it verbatim with a PlainText format.
  const std::string markup = "<b>x</b><img src=file:///etc/passwd>";
  auto account = sampleAccount({"s1"}, std::string("s1"));
  account.username = markup;
  account.member->servers[0].name = markup;
  service->loginScript.then(ServiceReply<AccountSession>::ok(account));
  openReady();
  model->login("alice", "secret", false, false);
  waitFor([&] { return view->currentScreen() == MacScreen::home; }, "home");

  view->setTab(QStringLiteral("alerts"));
  // Waits for the first page, so that its result does not replace the notice set below.
  waitFor([&] { return service->count("notices") >= 1 && !model->isLoadingNotices.value(); },
          "first notice page");
  Notice notice = sampleNotice("0123456789abcdef0123456789abcdef");
  notice.title = markup;
  model->notices.set({notice});
  waitFor([&] { return isShown(window(), "notice-title-" + notice.id); }, "notice row");
  EXPECT_EQ(textOf(window(), "notice-title-" + notice.id), markup);
  EXPECT_EQ(findItem(window(), "notice-title-" + notice.id)->property("textFormat").toInt(),
            Qt::PlainText);

  view->setTab(QStringLiteral("account"));
  waitFor([&] { return isShown(window(), "accountUsername-value"); }, "account screen");
  EXPECT_EQ(textOf(window(), "accountUsername-value"), markup);
  EXPECT_EQ(findItem(window(), "accountUsername-value")->property("textFormat").toInt(),
            Qt::PlainText);

  model->selectAutomaticServer();
  view->setTab(QStringLiteral("home"));
  click(window(), "server-selector");
  waitFor([&] { return isShown(window(), "server-name-s1"); }, "server sheet");
  EXPECT_EQ(textOf(window(), "server-name-s1"), markup);
  EXPECT_EQ(findItem(window(), "server-name-s1")->property("textFormat").toInt(), Qt::PlainText);
}

// Starts at 1,800,000,000 s. A connection 100 h 5 s old must read "100:00:05": hours are not
// wrapped at 24, while minutes and seconds take two digits.
TEST_F(MemberWindowTest, RunningTimeFollowsTheInjectedClock) {
  openReady();
  model->login("alice", "secret", false, false);
  waitFor([&] { return view->currentScreen() == MacScreen::home; }, "home");
  EXPECT_EQ(textOf(window(), "homeRunningTime"), "00:00:00");
  model->connectedAt.set(now - std::chrono::hours(100) - std::chrono::seconds(5));
  // Ticks directly, so the text updates without waiting for the timer.
  view->member()->tick();
  spinFor(std::chrono::milliseconds(5));
  EXPECT_EQ(textOf(window(), "homeRunningTime"), "100:00:05");
  // One second later the window's own tick must show "100:00:06".
  now += std::chrono::seconds(1);
  waitFor([&] { return textOf(window(), "homeRunningTime") == "100:00:06"; },
          "the one-second tick");
}

// A connecting state set after the sheet opened makes the model refuse the choice. The refusal
// text must survive closing and reopening the sheet, and it is cleared only by a choice that
// succeeds.
TEST_F(MemberWindowTest, ARefusedServerChoiceKeepsItsTextUntilAChoiceSucceeds) {
  service->loginScript.then(ServiceReply<AccountSession>::ok(sampleAccount({"s1", "s2"})));
  openReady();
  model->login("alice", "secret", false, false);
  waitFor([&] { return view->currentScreen() == MacScreen::home; }, "home");
  click(window(), "server-selector");
  waitFor([&] { return isShown(window(), "server-s2"); }, "server sheet");
  // A connection that starts after the sheet opened: the model refuses the choice.
  model->connectionState.set(AppModel::ConnectionState::connecting);
  view->member()->chooseServer("s2");
  spinFor(std::chrono::milliseconds(5));
  EXPECT_EQ(textOf(window(), "serverSheetError"),
            "서버를 변경하지 못했습니다. 연결 상태를 확인해주세요.");
  click(window(), "serverSheetClose");
  // Back to idle so that the next choice is accepted.
  model->connectionState.set(AppModel::ConnectionState::idle);
  click(window(), "server-selector");
  waitFor([&] { return isShown(window(), "server-s2"); }, "sheet again");
  EXPECT_TRUE(isShown(window(), "serverSheetError")) << "the refusal text was dropped";
  click(window(), "server-s2");
  // A successful choice closes the sheet, selects s2 and empties selectionError.
  waitFor([&] { return !view->property("showServers").toBool(); }, "sheet closed");
  EXPECT_EQ(model->selectedServerID.value(), std::optional<std::string>("s2"));
  EXPECT_EQ(view->property("selectionError").toString(), QString());
}

}  // namespace
}  // namespace tesk::testing
