// The window driven like a member would: log in, connect, disconnect, log out, over the real
// model, coordinator and tunnel client against the simulated tunnel service.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "App/AppFixture.hpp"
#include "TeskMac/system/MacAppIdentity.hpp"
#include "TeskMac/system/MacOVTunnelClient.hpp"
#include "Testing/SimulatedTunnelService.hpp"

namespace tesk::testing {
namespace {

class QuietPathWatcher : public OVAttemptPathWatching {
 public:
  void start(std::function<void()>) override {}
  void stop() override {}
};

class DriveTest : public AppFixture {
 protected:
  void SetUp() override {
    simulated = SimulatedTunnelService::make(runtime.executor(), clock);
    paths.setCurrent(FakePathMonitor::satisfied({platform::InterfaceKind::wiredEthernet}));
    MacOVTunnelClient::Environment environment;
    environment.executor = runtime.executor();
    environment.clock = &clock;
    environment.preferences = simulated->preferences();
    environment.activateExtension = []() -> Async<void> { co_return; };
    environment.pathMonitors = paths.factory();
    environment.documentsDirectory = [] { return std::optional<std::filesystem::path>(); };
    environment.bundleIdentifier = MacAppIdentity::containerID;
    tunnel = MacOVTunnelClient::make(std::move(environment));
    connection = std::make_shared<OVConnectionCoordinator>(runtime.executor(), clock, tunnel);
    pathWatcher = std::make_shared<QuietPathWatcher>();
  }
  // Spins the window while virtual time moves on in small steps.
  void runUntil(const std::function<bool()>& done, const char* what) {
    const bool held = spinUntil(
        [&] {
          if (done()) return true;
          clock.advance(0.05);
          return false;
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(held) << "timed out waiting for: " << what;
  }
  void type(const char* field, const char* text) {
    click(window(), field);
    for (const char* c = text; *c != 0; ++c) QTest::keyClick(window(), *c);
  }

  std::shared_ptr<SimulatedTunnelService> simulated;
  std::shared_ptr<MacOVTunnelClient> tunnel;
};

TEST_F(DriveTest, LogInConnectDisconnectLogOut) {
  open();
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login screen");

  type("loginUsername", "alice");
  type("loginPassword", "secret");
  click(window(), "loginSubmit");
  runUntil([&] { return view->currentScreen() == MacScreen::home; }, "home");
  EXPECT_EQ(textOf(window(), "homeTitle"), "연결대기");

  click(window(), "connection-toggle");
  runUntil([&] { return model->connectionState.value() == AppModel::ConnectionState::connected; },
           "connected");
  EXPECT_EQ(textOf(window(), "homeTitle"), "연결됨");
  EXPECT_EQ(textOf(window(), "statusPillLabel"), "연결됨");

  click(window(), "connection-toggle");
  runUntil([&] { return model->connectionState.value() == AppModel::ConnectionState::idle; },
           "disconnected");
  EXPECT_EQ(textOf(window(), "homeTitle"), "연결대기");

  click(window(), "tab-account");
  waitFor([&] { return isShown(window(), "accountLogout"); }, "account");
  click(window(), "accountLogout");
  waitFor([&] { return isShown(window(), "logoutAlert-accept"); }, "logout alert");
  click(window(), "logoutAlert-accept");
  runUntil([&] { return view->currentScreen() == MacScreen::login; }, "signed out");
  EXPECT_EQ(service->count("login(alice)"), 1);
  EXPECT_GE(service->count("admission"), 1);
}

}  // namespace
}  // namespace tesk::testing
