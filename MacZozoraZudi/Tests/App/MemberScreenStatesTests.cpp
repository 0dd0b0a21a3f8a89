// What the member's screens show in their states: the notices matrix, an account without a
// profile, the connecting ring, the login's cancel and device rows.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include "App/AppFixture.hpp"
#include "TeskCore/membership/MemberFailure.hpp"

namespace tesk::testing {
namespace {

// Fixture for the screen-state tests. shown() goes through isShown, which settles the window
// before it reads visibility.
class MemberScreenStatesTest : public AppFixture {
 protected:
  bool shown(const std::string& name) { return isShown(window(), name); }
  // Queues the login reply before calling model->login so that the login receives it, turns the
  // network on so the window reaches the login screen, and signs in through the model rather than
  // the form.
  void signIn(AccountSession account = sampleAccount()) {
    service->loginScript.then(ServiceReply<AccountSession>::ok(std::move(account)));
    network(true);
    waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
    model->login("alice", "secret", false, false);
    waitFor([&] { return view->currentScreen() == MacScreen::home; }, "home");
  }
};

// Sets the notice model's fields directly for each row of a table and checks which parts of the
// list show, then opens a row's sheet.
TEST_F(MemberScreenStatesTest, TheNoticesScreenInItsStates) {
  open();
  signIn();
  view->setTab(QStringLiteral("alerts"));
  // Waits for the first fetch to finish, so that a late result cannot overwrite the states the
  // cases set.
  waitFor([&] { return service->count("notices") >= 1 && !model->isLoadingNotices.value(); },
          "first page");
  const Notice notice = sampleNotice("0123456789abcdef0123456789abcdef");
  // Each case gives its inputs (loading, one notice or none, an error text, more pages) and the
  // expected visibility. For example, "more pages while loading" shows the indicator, the row and
  // "더 보기", but with the button disabled.
  const struct {
    const char* name;
    bool loading;
    bool withNotice;
    const char* error;
    bool more;
    bool indicator, empty, errorShown, row, moreShown, moreEnabled;
  } cases[] = {
      {"loading, nothing yet", true, false, "", false, true, false, false, false, false, false},
      {"nothing at all", false, false, "", false, false, true, false, false, false, false},
      {"an error over the rows", false, true, "공지를 불러오지 못했습니다.", false, false, false,
       true, true, false, false},
      {"more pages", false, true, "", true, false, false, false, true, true, true},
      {"more pages while loading", true, true, "", true, true, false, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model->notices.set(c.withNotice ? std::vector<Notice>{notice} : std::vector<Notice>{});
    // An empty error text stands for no error: only the first character is tested.
    model->noticeError.set(*c.error ? std::optional<std::string>(c.error) : std::nullopt);
    model->hasMore.set(c.more);
    model->isLoadingNotices.set(c.loading);
    EXPECT_EQ(shown("noticesLoading"), c.indicator);
    EXPECT_EQ(shown("noticesEmpty"), c.empty);
    EXPECT_EQ(shown("noticesError"), c.errorShown);
    EXPECT_EQ(shown("notice-" + notice.id), c.row);
    EXPECT_EQ(shown("noticesMore"), c.moreShown);
    // Enablement is checked only when the button is shown, since findItem may return null
    // otherwise.
    if (c.moreShown) {
      EXPECT_EQ(findItem(window(), "noticesMore")->isEnabled(), c.moreEnabled);
    }
    // The error must lie above the row, which means a smaller scene y.
    if (c.errorShown && c.row) {
      EXPECT_LT(findItem(window(), "noticesError")->mapToScene({0, 0}).y(),
                findItem(window(), "notice-" + notice.id)->mapToScene({0, 0}).y());
    }
  }
  // Clears the loading state the last case left behind before the row is clicked.
  model->isLoadingNotices.set(false);
  model->notices.set({notice});
  click(window(), "notice-" + notice.id);
  waitFor([&] { return shown("noticeSheetTitle"); }, "the notice sheet");
}

// Without a profile, the account screen shows the username, a no-profile note and payment, but
// hides the devices and days rows. A profile whose device limit is 0 must still show its devices
// row, reading "0대".
TEST_F(MemberScreenStatesTest, AnAccountWithoutAProfileAndADeviceLimitOfZero) {
  open();
  auto account = sampleAccount();
  account.profile.reset();
  signIn(account);
  view->setTab(QStringLiteral("account"));
  waitFor([&] { return shown("accountLogout"); }, "account");
  EXPECT_TRUE(shown("accountUsername"));
  EXPECT_TRUE(shown("accountNoProfile"));
  EXPECT_FALSE(shown("accountDevices"));
  EXPECT_FALSE(shown("accountDays"));
  EXPECT_TRUE(shown("accountPayment"));

  auto withProfile = sampleAccount();
  withProfile.profile->deviceLimit = 0;
  // Sets the account on the model directly, without a second login.
  model->account.set(withProfile);
  waitFor([&] { return shown("accountDevices"); }, "profile rows");
  EXPECT_EQ(textOf(window(), "accountDevices-value"), "0대");
  EXPECT_FALSE(shown("accountNoProfile"));
}

// The ring's loader is inactive while idle. Connecting creates the ring, and connected removes it
// entirely, so the next connect builds a new, rotating instance. The loader is disabled so that
// its clicks fall through to the power button.
TEST_F(MemberScreenStatesTest, TheConnectingRingIsNewEachPhaseAndLetsClicksThrough) {
  open();
  signIn();
  auto* loader = findItem(window(), "connectingRingLoader");
  ASSERT_NE(loader, nullptr);
  EXPECT_FALSE(loader->property("active").toBool());
  model->connectionState.set(AppModel::ConnectionState::connecting);
  waitFor([&] { return shown("connectingRing"); }, "ring");
  QQuickItem* first = findItem(window(), "connectingRing");
  EXPECT_TRUE(first->property("rotating").toBool());
  EXPECT_FALSE(loader->isEnabled()) << "the ring would take the power button's clicks";
  model->connectionState.set(AppModel::ConnectionState::connected);
  // Waits for findItem to return null, which means the ring was unloaded and not merely hidden.
  waitFor([&] { return findItem(window(), "connectingRing") == nullptr; }, "ring gone");
  model->connectionState.set(AppModel::ConnectionState::connecting);
  waitFor([&] { return shown("connectingRing"); }, "ring again");
  model->connectionState.set(AppModel::ConnectionState::idle);
}

// A gated login holds its reply until gate->open(), which keeps the window in the logging-in state
// while it is cancelled.
TEST_F(MemberScreenStatesTest, CancellingALoginEmptiesThePasswordAndDeviceRowsFollowTheirFlags) {
  auto gate = std::make_shared<FakeGate>();
  service->loginScript.then(ServiceReply<AccountSession>::gated(gate));
  open();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  view->setProperty("username", QStringLiteral("alice"));
  view->setProperty("password", QStringLiteral("secret"));
  click(window(), "loginSubmit");
  waitFor([&] { return shown("loginCancel"); }, "logging in");
  EXPECT_FALSE(findItem(window(), "loginUsername")->isEnabled());
  click(window(), "loginCancel");
  waitFor([&] { return shown("loginSubmit"); }, "back to the form");
  // Cancelling empties the password but keeps the username.
  EXPECT_EQ(view->property("password").toString(), QString());
  EXPECT_EQ(view->property("username").toString(), QStringLiteral("alice"));
  // The held reply is released only after the cancel.
  gate->open();

  // None revocable: every "삭제" and the revoke-all button off, the way back on.
  std::vector<RegisteredDevice> devices{{0, "windows", std::nullopt, false},
                                        {6, "macos", std::nullopt, true},
                                        {7, "ios", std::nullopt, std::nullopt}};
  // A device-limit refusal listing three devices that must all stay unrevocable: id 0 with the
  // flag false, id 6 with it true, and id 7 with it unset.
  service->loginScript.then(
      ServiceReply<AccountSession>::fail(MemberFailure::deviceLimit(devices)));
  model->login("alice", "secret", false, false);
  waitFor([&] { return shown("device-revoke-6"); }, "device rows");
  for (const char* id : {"0", "6", "7"}) {
    EXPECT_FALSE(findItem(window(), std::string("device-revoke-") + id)->isEnabled()) << id;
  }
  EXPECT_FALSE(findItem(window(), "loginRevokeAll")->isEnabled());
  EXPECT_TRUE(findItem(window(), "loginBack")->isEnabled());
  // Going back closes the rows and sends no revoke request.
  click(window(), "loginBack");
  waitFor([&] { return !shown("device-revoke-6"); }, "back to the form");
  EXPECT_EQ(service->count("revokeDevice"), 0);
}

}  // namespace
}  // namespace tesk::testing
