#pragma once
// A window on the real AppModel over the scripted member service, with a scriptable own tunnel
// and network, on the GUI-thread executor.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "App/QmlHarness.hpp"
#include "TeskMac/app/MacOVView.hpp"
#include "TeskMac/app/MacTerminationDelegate.hpp"
#include "TeskMac/app/MacWindow.hpp"
#include "TeskMac/app/QtRuntime.hpp"
#include "Testing/FakeMemberService.hpp"
#include "Testing/FakePathMonitor.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk::testing {

// This application's own VPN configuration as the start-up check and the quit see it.
struct ScriptedOwnTunnel {
  std::vector<OVSystemStatus> statuses;  // what an inspection reports
  bool stopBringsDown = true;            // a stop leaves it disconnected
  bool stopFails = false;
  bool holdInspections = false;  // inspections wait until released
  int inspections = 0;
  int stops = 0;

  Async<std::vector<OVSystemStatus>> inspect();
  Async<void> stop();
};

class AppFixture : public ::testing::Test {
 protected:
  AppFixture();
  ~AppFixture() override;

  // Builds the view and the delegate (no window). `configure` may change the parts first.
  void build(const std::function<void(MacOVViewParts&)>& configure = {});
  // Builds them and opens the window offscreen.
  void open(const std::function<void(MacOVViewParts&)>& configure = {});
  QQuickWindow* window() const { return window_->window(); }
  void network(bool satisfied);
  // Reports a network, logs in (as `account` when given, else the service's default member) and
  // waits for the home screen.
  void signIn(std::optional<AccountSession> account = std::nullopt);
  // Scripts the next login to wait on the gate returned and then be refused (invalid
  // credentials), and fills the login form as "alice" with a password.
  std::shared_ptr<FakeGate> holdRefusedLogin();
  // Spins the GUI loop until `done`, failing the test otherwise.
  void waitFor(const std::function<bool()>& done, const char* what);

  QtRuntime runtime;
  VirtualClock clock;
  FakePathMonitor paths;
  ScriptedOwnTunnel own;
  std::shared_ptr<FakeMemberService> service;
  // Given before build(): the model's member service in place of `service`.
  std::shared_ptr<AppService> memberService;
  // Given before build(): the model connects through it (and watches `pathWatcher`).
  std::shared_ptr<OVConnectionCoordinator> connection;
  std::shared_ptr<OVAttemptPathWatching> pathWatcher;
  std::shared_ptr<AppModel> model;
  std::shared_ptr<StartupPreparation> startup;
  std::shared_ptr<OVStartupRecovery> recovery;
  Published<bool> removalBlocks{false};
  Published<std::string> removalMessage;
  int removals = 0;
  int finished = 0;
  std::vector<QUrl> opened;
  std::unique_ptr<MacOVView> view;
  std::unique_ptr<MacTerminationDelegate> terminator;
  std::unique_ptr<MacWindow> window_;
};

}  // namespace tesk::testing
