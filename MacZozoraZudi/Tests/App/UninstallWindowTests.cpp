// The uninstall from the menu through the window's own alerts, over the real controller, a
// scripted installer and the simulated tunnel service.
#include <gtest/gtest.h>

#include <QQuickWindow>

#include "App/AppFixture.hpp"
#include "System/ScriptedSystemParts.hpp"
#include "TeskMac/system/DirectUninstallController.hpp"
#include "Testing/SimulatedTunnelService.hpp"

namespace tesk::testing {
namespace {

// Opens the window over a real DirectUninstallController that uses a scripted installer, the
// simulated tunnel service's preferences and the window's own uninstall alerts.
class UninstallWindowTest : public AppFixture {
 protected:
  void openWithController() {
    simulated = SimulatedTunnelService::make(runtime.executor(), clock);
    installer = std::make_shared<ScriptedInstaller>(runtime.executor());
    // Every submitted request is finished at once as completed; it was just appended, so it is the
    // last index.
    installer->onSubmit = [this](const ScriptedInstaller::Submitted&) {
      installer->finish(installer->requests.size() - 1, platform::SystemExtensionResult::completed);
    };
    // Accepting the result alert asks the terminator to quit, which the fixture counts in
    // finished.
    alerts = std::make_shared<MacUninstallAlerts>([this] { terminator->requestQuit(); });
    MacAppIdentity identity{MacAppIdentity::containerID, "/opt/teskvpn"};
    controller = DirectUninstallController::make({runtime.executor(), &clock, installer,
                                                  simulated->preferences(), alerts, identity,
                                                  "/opt/teskvpn"});
    // The view reads the controller's blocksConnections and message, and prepareRemoval holds its
    // own shared pointer to the controller.
    open([this](MacOVViewParts& parts) {
      parts.removalBlocks = &controller->blocksConnections;
      parts.removalMessage = &controller->message;
      parts.prepareRemoval = [c = controller] { return c->prepareRemoval(); };
      parts.uninstallAlerts = alerts;
    });
  }
  void chooseRemoveFromTheMenu() {
    click(window(), "menuBarItem");
    waitFor([&] { return isShown(window(), "menuRemove"); }, "menu open");
    click(window(), "menuRemove");
    waitFor([&] { return isShown(window(), "uninstallAlert-message"); }, "confirmation");
  }

  std::shared_ptr<SimulatedTunnelService> simulated;
  std::shared_ptr<ScriptedInstaller> installer;
  std::shared_ptr<MacUninstallAlerts> alerts;
  std::shared_ptr<DirectUninstallController> controller;
};

TEST_F(UninstallWindowTest, CancelChangesNothingAndConfirmingRemovesAndQuitsThroughTheGuard) {
  openWithController();
  chooseRemoveFromTheMenu();
  EXPECT_EQ(alerts->title().toStdString(), "이 앱의 VPN 구성을 제거할까요?");
  EXPECT_EQ(textOf(window(), "uninstallAlert-cancel"), "취소");
  EXPECT_EQ(textOf(window(), "uninstallAlert-accept"), "VPN 구성 제거");
  click(window(), "uninstallAlert-cancel");
  waitFor([&] { return !alerts->shown(); }, "confirmation closed");
  // Spins 30 ms so a removal wrongly started by the cancel would have time to show before the
  // checks.
  spinFor(std::chrono::milliseconds(30));
  EXPECT_FALSE(controller->blocksConnections.value());
  EXPECT_TRUE(installer->requests.empty());

  chooseRemoveFromTheMenu();
  click(window(), "uninstallAlert-accept");
  waitFor([&] { return alerts->shown() && alerts->title() == "VPN 구성을 제거했습니다."; },
          "result alert");
  // Once confirmed, connections are blocked behind the overlay and exactly one deactivate request
  // went out, but nothing quits until the result alert is accepted.
  EXPECT_TRUE(controller->blocksConnections.value());
  EXPECT_TRUE(isShown(window(), "removalOverlay"));
  ASSERT_EQ(installer->requests.size(), 1u);
  EXPECT_EQ(installer->requests[0].kind, "deactivate");
  EXPECT_EQ(finished, 0);
  // Accepting the result alert quits, bringing finished to 1.
  click(window(), "uninstallAlert-accept");
  waitFor([&] { return finished == 1; }, "quit after the removal");
}

}  // namespace
}  // namespace tesk::testing
