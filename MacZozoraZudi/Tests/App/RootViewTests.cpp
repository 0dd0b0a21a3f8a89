// The root view's decisions: screen choice, start-up sequencing, view state and alert actions.
#include <gtest/gtest.h>

#include "App/AppFixture.hpp"
#include "TeskCore/membership/MemberFailure.hpp"

namespace tesk::testing {
namespace {

using S = StartupPreparation::State;
using R = OVStartupRecovery::State;

struct ScreenCase {
  S startup;
  R recovery;
  bool signedIn;
  MacTab tab;
  MacScreen expected;
};

// The rows show the rules in the order they apply. A start-up that is not ready gives the start-up
// screen whatever the recovery state is; the offline/requiresStop row shows start-up is checked
// before recovery. Next, any recovery that is not ready gives the recovery screen. Then a
// signed-out member gets login whatever the tab. Only then does the tab pick the signed-in screen.
TEST(ScreenChoice, FirstMatchingRule) {
  const ScreenCase cases[] = {
      {S::checking, R::ready, true, MacTab::account, MacScreen::startup},
      {S::offline, R::requiresStop, false, MacTab::home, MacScreen::startup},
      {S::ready, R::checking, true, MacTab::home, MacScreen::recovery},
      {S::ready, R::requiresStop, true, MacTab::home, MacScreen::recovery},
      {S::ready, R::failed, false, MacTab::home, MacScreen::recovery},
      {S::ready, R::ready, false, MacTab::payment, MacScreen::login},
      {S::ready, R::ready, true, MacTab::home, MacScreen::home},
      {S::ready, R::ready, true, MacTab::alerts, MacScreen::notices},
      {S::ready, R::ready, true, MacTab::account, MacScreen::account},
      {S::ready, R::ready, true, MacTab::payment, MacScreen::payment},
  };
  for (const auto& c : cases) {
    // The message prints the row's inputs, so a failing row can be told apart from the others.
    EXPECT_EQ(chooseScreen(c.startup, c.recovery, c.signedIn, c.tab), c.expected)
        << c.startup << " " << c.recovery << " signedIn=" << c.signedIn
        << " tab=" << rawValue(c.tab);
  }
}

// Only devices whose current flag is exactly false count as revocable; true and unknown (nullopt)
// are both left out.
TEST(RevokeAll, OnlyDevicesWhoseCurrentFlagIsFalseInListOrder) {
  auto device = [](std::int64_t id, std::optional<bool> current) {
    return RegisteredDevice{id, "macos", std::nullopt, current};
  };
  // Of the five, 3 (true) and 4 (unknown) are dropped, and so is 0 even though its flag is false.
  // That leaves 9 and 2, kept in list order rather than sorted.
  EXPECT_EQ(MacOVView::revocableIds({device(9, false), device(3, true), device(4, std::nullopt),
                                     device(0, false), device(2, false)}),
            (std::vector<std::int64_t>{9, 2}));
  // When nothing is revocable, the result is an empty vector.
  EXPECT_TRUE(MacOVView::revocableIds({device(3, true), device(4, std::nullopt)}).empty());
}

class RootViewTest : public AppFixture {};

// The network report arrives while the first own-tunnel check still runs, and the reverse order:
// either way automatic login is asked for once, after both are ready.
TEST_F(RootViewTest, AutomaticLoginOnceWhicheverReadinessComesLast) {
  // Both orders run in one test; the end of each round resets the fixture's objects so the second
  // build starts fresh.
  for (const bool networkFirst : {true, false}) {
    SCOPED_TRACE(networkFirst ? "network first" : "recovery first");
    // Holding the inspections keeps the first own-tunnel check running, so the two readiness
    // reports can be made to arrive in either order.
    own.holdInspections = true;
    build();
    view->begin();
    waitFor([&] { return own.inspections == 1 && paths.active() >= 1; }, "both checks running");
    if (networkFirst) {
      network(true);
      waitFor([&] { return startup->currentState() == S::ready; }, "network ready");
      // Only the network is ready here; the 20 ms give a premature automatic login time to show up
      // before the count is checked.
      spinFor(std::chrono::milliseconds(20));
      EXPECT_EQ(service->count("automaticLogin"), 0);
      own.holdInspections = false;
    } else {
      own.holdInspections = false;
      waitFor([&] { return recovery->state.value() == R::ready; }, "recovery ready");
      spinFor(std::chrono::milliseconds(20));
      EXPECT_EQ(service->count("automaticLogin"), 0);
      network(true);
    }
    waitFor([&] { return service->count("automaticLogin") >= 1; }, "automatic login");
    // After the first request, the extra 30 ms let a duplicate request arrive before the count is
    // checked.
    spinFor(std::chrono::milliseconds(30));
    EXPECT_EQ(service->count("automaticLogin"), 1);
    EXPECT_EQ(view->currentScreen(), MacScreen::login);
    // Fresh objects for the second round.
    view.reset();
    terminator.reset();
    model.reset();
    service = std::make_shared<FakeMemberService>(clock);
    own = ScriptedOwnTunnel{};
    // Clearing the current path keeps the next round from seeing the network as ready before it
    // reports so itself.
    paths.setCurrent(std::nullopt);
  }
}

TEST_F(RootViewTest, APasswordIsEmptiedOnSignInAndSignOutAndSignOutReturnsHome) {
  build();
  view->setProperty("password", QStringLiteral("secret"));
  model->login("alice", "secret", false, false);
  waitFor([&] { return model->account.value().has_value(); }, "signed in");
  EXPECT_EQ(view->property("password").toString(), QString());
  // Leaving the home tab first makes the return to home on sign-out observable.
  view->setTab(QStringLiteral("account"));
  view->setProperty("password", QStringLiteral("typed again"));
  model->logout();
  waitFor([&] { return !model->account.value().has_value(); }, "signed out");
  EXPECT_EQ(view->property("password").toString(), QString());
  EXPECT_EQ(view->tab(), QStringLiteral("home"));
}

TEST_F(RootViewTest, RevokeAllSendsTheRevocableDevicesAlsoWhenThereAreNone) {
  for (const bool withDevices : {true, false}) {
    SCOPED_TRACE(withDevices ? "devices" : "none");
    service = std::make_shared<FakeMemberService>(clock);
    std::vector<RegisteredDevice> devices{{5, "windows", std::nullopt, false},
                                          {6, "macos", std::nullopt, true},
                                          {7, "ios", std::nullopt, std::nullopt}};
    // Without devices, only the current one (6) and the unknown one (7) remain, so nothing is
    // revocable.
    if (!withDevices) devices = {devices[1], devices[2]};
    service->loginScript.then(
        ServiceReply<AccountSession>::fail(MemberFailure::deviceLimit(devices)));
    build();
    model->login("alice", "secret", false, false);
    waitFor([&] { return !model->limitDevices.value().empty(); }, "device limit");
    // The confirmation flag stands for the open dialog; confirming must close it whatever it
    // sends.
    view->setProperty("confirmRevokeAll", true);
    view->confirmRevokeAllDevices();
    EXPECT_FALSE(view->property("confirmRevokeAll").toBool());
    spinFor(std::chrono::milliseconds(30));
    // Only device 5 has a false current flag, so it alone is revoked; the other round makes no
    // revokeDevice call at all.
    EXPECT_EQ(service->count("revokeDevice(5)"), withDevices ? 1 : 0);
    EXPECT_EQ(service->count("revokeDevice(6)") + service->count("revokeDevice(7)"), 0);
    // The objects are dropped before the next round replaces the service they use.
    view.reset();
    terminator.reset();
    model.reset();
  }
}

// Each showing of the notices tab asks the model for its first load; the model loads once per
// login, so going back and forth neither fetches again nor drops the pages paged in since. A
// refresh while a page loads is ignored (the button is disabled then): the running load ends.
TEST_F(RootViewTest, TheNoticesTabLoadsOncePerLoginHoweverOftenItIsShown) {
  const Notice first = sampleNotice("00000000000000000000000000000001");
  const Notice second = sampleNotice("00000000000000000000000000000002");
  auto secondPageGate = std::make_shared<FakeGate>();
  // The first call answers at once. The second answer waits at the gate until the test opens it.
  // Every later call gets the fallback, which holds only the first notice.
  service->noticeScript.then(ServiceReply<NoticePage>::ok(NoticePage{{first}, true}))
      .then(ServiceReply<NoticePage>::gated(secondPageGate, NoticePage{{second}, false}));
  service->noticeScript.fallback = ServiceReply<NoticePage>::ok(NoticePage{{first}, false});
  build();
  view->begin();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login screen");
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& notice : model->notices.value()) out.push_back(notice.id);
    return out;
  };
  // Switching tabs and spinning 20 ms gives the view time to ask the model for a load if it were
  // going to.
  auto show = [&](const char* tab) {
    view->setTab(QString::fromLatin1(tab));
    spinFor(std::chrono::milliseconds(20));
  };

  model->login("alice", "secret", false, false);
  waitFor([&] { return ids() == std::vector<std::string>{first.id}; }, "the login's first page");
  show("alerts");
  ASSERT_EQ(view->currentScreen(), MacScreen::notices);
  view->member()->moreNotices();
  waitFor([&] { return secondPageGate->waiting() == 1; }, "the second page requested");
  // Asked while the gated second page still loads, this refresh is dropped and the running load
  // carries on.
  view->member()->refreshNotices();
  show("home");
  show("alerts");
  secondPageGate->open();
  waitFor([&] { return !model->isLoadingNotices.value(); }, "the second page");
  EXPECT_EQ(ids(), (std::vector<std::string>{first.id, second.id}));
  show("account");
  show("alerts");
  EXPECT_EQ(ids(), (std::vector<std::string>{first.id, second.id}));
  // Two calls: the login's first page and the gated second page; neither the refresh nor any
  // showing of the tab fetched.
  EXPECT_EQ(service->count("notices("), 2) << ::testing::PrintToString(service->calls);

  // A new login loads its first page again, once.
  model->logout();
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "signed out");
  model->login("alice", "secret", false, false);
  waitFor([&] { return view->currentScreen() == MacScreen::home; }, "signed in again");
  show("alerts");
  show("home");
  show("alerts");
  // The new login adds exactly one call, answered by the fallback, and its list replaces the pages
  // of the previous login.
  EXPECT_EQ(service->count("notices("), 3) << ::testing::PrintToString(service->calls);
  EXPECT_EQ(ids(), std::vector<std::string>{first.id});
}

}  // namespace
}  // namespace tesk::testing
