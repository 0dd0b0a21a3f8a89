/*
 * Drives the app end to end over a simulated tunnel service. SetUp builds a tunnel client on the
 * simulated service's preferences, a connection coordinator over it and a path watcher that never
 * reports, and these become the fixture's `connection` and `pathWatcher` for the model. runUntil
 * moves the virtual clock while it spins, so steps that wait on time can finish.
 * logInConnectDisconnectLogOut walks the window by clicks and keys through login, connect,
 * disconnect and logout, checking the shown titles at each step.
 */
#include "App/DriveFixture.hpp"

#include <QQuickWindow>
#include <QTest>

#include "TeskMac/system/MacAppIdentity.hpp"

namespace tesk::testing {
namespace {

class QuietPathWatcher : public OVAttemptPathWatching {
 public:
  // Both calls do nothing, so no path change ever reaches whoever watches through this watcher.
  void start(std::function<void()>) override {}
  void stop() override {}
};

}  // namespace

void DriveFixture::SetUp() {
  simulated = SimulatedTunnelService::make(runtime.executor(), clock);
  paths.setCurrent(FakePathMonitor::satisfied({platform::InterfaceKind::wiredEthernet}));
  MacOVTunnelClient::Environment environment;
  environment.executor = runtime.executor();
  environment.clock = &clock;
  environment.preferences = simulated->preferences();
  // Extension activation completes at once, and documentsDirectory yields no folder.
  environment.activateExtension = []() -> Async<void> { co_return; };
  environment.pathMonitors = paths.factory();
  environment.documentsDirectory = [] { return std::optional<std::filesystem::path>(); };
  environment.bundleIdentifier = MacAppIdentity::containerID;
  tunnel = MacOVTunnelClient::make(std::move(environment));
  connection = std::make_shared<OVConnectionCoordinator>(runtime.executor(), clock, tunnel);
  pathWatcher = std::make_shared<QuietPathWatcher>();
}

void DriveFixture::runUntil(const std::function<bool()>& done, const char* what) {
  const bool held = spinUntil(
      [&] {
        if (done()) return true;
        // Each failed check moves virtual time by 50 ms before the next spin, and the spin gives
        // up after 20 s.
        clock.advance(0.05);
        return false;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(held) << "timed out waiting for: " << what;
}

void DriveFixture::type(const char* field, const char* text) {
  click(window(), field);
  // The click gives the field focus first; then each char of the text goes to the window as its
  // own key click.
  for (const char* c = text; *c != 0; ++c) QTest::keyClick(window(), *c);
}

void DriveFixture::logInConnectDisconnectLogOut(const char* username, const char* password) {
  // Each step is wrapped in ASSERT_NO_FATAL_FAILURE so a failed wait inside a helper ends the walk
  // at once.
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(
      waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login screen"));

  type("loginUsername", username);
  type("loginPassword", password);
  click(window(), "loginSubmit");
  // Login and the connection changes use runUntil because they need virtual time; screens and
  // alerts that only need the GUI loop use waitFor.
  ASSERT_NO_FATAL_FAILURE(
      runUntil([&] { return view->currentScreen() == MacScreen::home; }, "home"));
  EXPECT_EQ(textOf(window(), "homeTitle"), "연결대기");

  click(window(), "connection-toggle");
  ASSERT_NO_FATAL_FAILURE(runUntil(
      [&] { return model->connectionState.value() == AppModel::ConnectionState::connected; },
      "connected"));
  EXPECT_EQ(textOf(window(), "homeTitle"), "연결됨");
  EXPECT_EQ(textOf(window(), "statusPillLabel"), "연결됨");

  click(window(), "connection-toggle");
  ASSERT_NO_FATAL_FAILURE(
      runUntil([&] { return model->connectionState.value() == AppModel::ConnectionState::idle; },
               "disconnected"));
  EXPECT_EQ(textOf(window(), "homeTitle"), "연결대기");

  click(window(), "tab-account");
  ASSERT_NO_FATAL_FAILURE(waitFor([&] { return isShown(window(), "accountLogout"); }, "account"));
  // Logging out takes a confirmation, so the alert's accept button must be shown and clicked
  // before the login screen returns.
  click(window(), "accountLogout");
  ASSERT_NO_FATAL_FAILURE(
      waitFor([&] { return isShown(window(), "logoutAlert-accept"); }, "logout alert"));
  click(window(), "logoutAlert-accept");
  ASSERT_NO_FATAL_FAILURE(
      runUntil([&] { return view->currentScreen() == MacScreen::login; }, "signed out"));
}

}  // namespace tesk::testing
