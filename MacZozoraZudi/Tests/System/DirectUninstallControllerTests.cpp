// The uninstall: confirmation, the plan's strict order, the outcome texts, the watchdog, a
// failed run staying blocked, and a second start while the confirmation is open.
#include <gtest/gtest.h>

#include "ScriptedSystemParts.hpp"
#include "SystemTestSupport.hpp"
#include "TeskMac/system/DirectUninstallController.hpp"
#include "TeskMac/system/MacTerminationBridge.hpp"

namespace tesk::testing {
namespace {

using platform::SystemExtensionResult;

const std::string kFailedMessage = "구성 제거를 확인하지 못했습니다. 앱을 아직 삭제하지 마세요.";
const std::string kFailedAlert = "구성 제거가 완료되지 않았습니다.";

// Public throughout, so a table-driven test can build one per case.
class UninstallHarness : public TunnelClientHarness {
 public:
  // Each harness starts with no cleanup hook, so a run that no test supplies one for goes without
  // it. It also sets up two saved configurations: the owned one and another application's. The
  // installer and alert hooks write into `log`, so a test can check the order in which the alerts,
  // the cleanup and the submission happened, and what state the service was in at each point.
  UninstallHarness() {
    MacTerminationBridge::cleanup = nullptr;
    MacTerminationBridge::cleanupRefused = [this] { ++refusals; };
    owned = service->addConfiguration(ownedConfiguration(), 3);  // a running own tunnel
    service->addConfiguration(foreignConfiguration(), 3);
    installer->onSubmit = [this](const ScriptedInstaller::Submitted& s) {
      // The entry reads " after the stop" only when a stop was requested and the owned
      // configuration still exists with status 1. Otherwise, for example a submission before any
      // stop or after the configuration is gone, it reads " before the stop".
      log.push_back(s.kind + (service->stopRequests > 0 && service->find(owned) &&
                                      service->find(owned)->status == 1
                                  ? " after the stop"
                                  : " before the stop"));
    };
    alerts->onShow = [this](const DirectUninstallAlerts::Alert& alert) {
      log.push_back("alert " + alert.messageText +
                    (service->find(owned) ? " (configuration kept)" : " (configuration gone)"));
    };
  }
  // Both hooks are static and capture `this`, so they are cleared here; otherwise a later test
  // would call into a destroyed harness.
  ~UninstallHarness() {
    MacTerminationBridge::cleanup = nullptr;
    MacTerminationBridge::cleanupRefused = nullptr;
  }

  // The folder is where the application runs, and the last argument is the folder it must run
  // from. Passing another folder, as "/home/user/teskvpn", gives the run-from-elsewhere case.
  std::shared_ptr<DirectUninstallController> make(std::string folder = "/opt/teskvpn") {
    return DirectUninstallController::make({io.get_executor(),
                                            &clock,
                                            installer,
                                            service->preferences(),
                                            alerts,
                                            {MacAppIdentity::containerID, std::move(folder)},
                                            "/opt/teskvpn"});
  }
  // The lambda captures the controller by value, so the controller outlives the spawned run even
  // if the caller drops its pointer.
  TaskHandle<void> remove(std::shared_ptr<DirectUninstallController> c) {
    return spawn(io.get_executor(), [c]() -> Async<void> { co_await c->prepareRemoval(); });
  }
  // Runs until the deactivation was submitted.
  void untilDeactivation() {
    // The loop is bounded in real time because the fake clock jumps and gives no bound of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (installer->requests.empty() && std::chrono::steady_clock::now() < deadline) {
      drain(io);
      if (!installer->requests.empty()) break;
      // A pending sleep on the fake clock is jumped to its deadline rather than waited out. With
      // no sleep pending, the context gets one real handler for up to 2 ms; restart is needed
      // because a context that ran out of work stays stopped.
      if (clock.pendingSleeps() > 0) {
        clock.advanceTo(clock.nextDeadline());
      } else {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(2));
      }
    }
    ASSERT_FALSE(installer->requests.empty());
    // This drains once more so the handlers the submission queued, such as the log entry and the
    // message update, have run before the test looks.
    drain(io);
  }

  std::string owned;
  std::shared_ptr<ScriptedInstaller> installer =
      std::make_shared<ScriptedInstaller>(io.get_executor());
  std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
  std::vector<std::string> log;
  // How often the window was told that the run left the application open.
  int refusals = 0;
};

// The harness is a base listed before Test, so its constructor has the configurations and hooks
// ready for each test body.
class DirectUninstallControllerTest : public UninstallHarness, public ::testing::Test {};

TEST_F(DirectUninstallControllerTest, RefusedConfirmationOrWrongFolderChangesNothing) {
  struct Case {
    const char* name;
    std::optional<int> answer;
    std::string folder;
    std::vector<std::string> alertsShown;
  };
  // A nullopt answer is a dismissed confirmation. The third case confirms but runs from the wrong
  // folder, so it shows a second alert.
  const std::vector<Case> cases = {
      {"cancel", 0, "/opt/teskvpn", {"이 앱의 VPN 구성을 제거할까요?"}},
      {"dismissed", std::nullopt, "/opt/teskvpn", {"이 앱의 VPN 구성을 제거할까요?"}},
      {"run from elsewhere",
       1,
       "/home/user/teskvpn",
       {"이 앱의 VPN 구성을 제거할까요?", "응용 프로그램 폴더에서 실행해주세요."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the shown alerts are reset. Service, installer and controller state carry over between
    // cases, so the zero checks below also hold across all cases together.
    alerts->shown.clear();
    alerts->answers = {c.answer};
    auto controller = make(c.folder);
    auto run = remove(controller);
    finish(run);
    std::vector<std::string> shown;
    for (const auto& alert : alerts->shown) shown.push_back(alert.messageText);
    EXPECT_EQ(shown, c.alertsShown);
    EXPECT_FALSE(controller->blocksConnections.value());
    EXPECT_TRUE(installer->requests.empty());
    EXPECT_EQ(service->stopRequests, 0);
    EXPECT_EQ(alerts->terminations, 0);
  }
  // After the loop, `shown` holds the last case's alerts: the confirmation first and the
  // wrong-folder alert last.
  const auto& confirmation = alerts->shown.front();
  EXPECT_EQ(confirmation.buttons, (std::vector<std::string>{"취소", "VPN 구성 제거"}));
  EXPECT_EQ(alerts->shown.back().informativeText, "VPN 구성은 변경하지 않았습니다.");
}

TEST_F(DirectUninstallControllerTest, EachAnswerToTheDeactivationRunsTheStepsInStrictOrder) {
  struct Case {
    const char* name;
    std::function<void(ScriptedInstaller&)> answer;
    std::string message;
    std::string alert;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"completed", [](ScriptedInstaller& i) { i.finish(0, SystemExtensionResult::completed); },
       "VPN 구성 제거 요청이 완료됐습니다.", "VPN 구성을 제거했습니다.", true},
      {"after a restart",
       [](ScriptedInstaller& i) { i.finish(0, SystemExtensionResult::willCompleteAfterReboot); },
       "macOS 재시동이 필요합니다.", "확장 제거를 마치려면 재시동이 필요합니다.", true},
      {"nothing installed (code 4)",
       [](ScriptedInstaller& i) { i.fail(0, PlatformError("OSSystemExtensionErrorDomain", 4)); },
       "VPN 구성 제거 요청이 완료됐습니다.", "VPN 구성을 제거했습니다.", true},
      {"failed",
       [](ScriptedInstaller& i) { i.fail(0, PlatformError("OSSystemExtensionErrorDomain", 13)); },
       kFailedMessage, kFailedAlert, false},
      {"code 4 of another domain",
       [](ScriptedInstaller& i) { i.fail(0, PlatformError("NSPOSIXErrorDomain", 4)); },
       kFailedMessage, kFailedAlert, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh harness, because a removed or failed run leaves its configurations
    // and controller changed.
    UninstallHarness h;
    MacTerminationBridge::cleanup = [&h]() -> Async<void> {
      h.log.push_back("cleanup");
      co_return;
    };
    auto controller = h.make();
    auto run = h.remove(controller);
    h.untilDeactivation();
    EXPECT_TRUE(controller->blocksConnections.value());
    EXPECT_EQ(controller->message.value(),
              "macOS의 네트워크 확장 해제를 기다립니다. 승인 안내가 나오면 직접 확인해주세요.");
    // The answer goes to request 0 while the run is waiting on the deactivation.
    c.answer(*h.installer);
    h.finish(run);
    // The outcome alert is logged with whether the owned configuration still exists. In the
    // removed cases it is already gone when the alert shows.
    const std::string kept = c.removed ? " (configuration gone)" : " (configuration kept)";
    // Code 4 counts as nothing installed only in the system-extension domain; the same code from
    // the POSIX domain fails like code 13.
    EXPECT_EQ(h.log, (std::vector<std::string>{
                         "alert 이 앱의 VPN 구성을 제거할까요? (configuration kept)", "cleanup",
                         "deactivate after the stop", "alert " + c.alert + kept}));
    EXPECT_EQ(h.installer->requests[0].identifier, "brenn.teskvpn.macos.zozorazudi.PacketTunnel");
    EXPECT_EQ(controller->message.value(), c.message);
    EXPECT_EQ(h.alerts->terminations, c.removed ? 1 : 0);
    EXPECT_EQ(h.refusals, c.removed ? 0 : 1);  // the application stays open only after a failure
    EXPECT_TRUE(controller->blocksConnections.value());
    // A removal leaves only the other application's configuration (1); a failure keeps both (2).
    EXPECT_EQ(h.service->saved().size(), c.removed ? 1u : 2u);  // the other application's stays
  }
}

TEST_F(DirectUninstallControllerTest, AFailingCleanupEndsTheRunBeforeTheServiceIsTouched) {
  MacTerminationBridge::cleanup = []() -> Async<void> {
    // The unreachable `co_return` makes the lambda a coroutine, so the throw surfaces when the
    // controller awaits the cleanup.
    throw OVFailure(OVFailure::Kind::cleanupFailed);
    co_return;
  };
  auto controller = make();
  auto run = remove(controller);
  finish(run);
  EXPECT_TRUE(installer->requests.empty());
  EXPECT_EQ(service->stopRequests, 0);
  EXPECT_EQ(alerts->shown.back().messageText, kFailedAlert);
  EXPECT_EQ(controller->message.value(), kFailedMessage);
  EXPECT_EQ(alerts->terminations, 0);
  EXPECT_EQ(refusals, 1);
}

TEST_F(DirectUninstallControllerTest,
       WithoutAnAnswerTheWatchdogFailsTheRunAndALateAnswerIsIgnored) {
  auto controller = make();
  auto run = remove(controller);
  untilDeactivation();
  // Approving without finishing moves the message to the approval text but leaves the request
  // unanswered, so only the watchdog can end the run.
  installer->approve(0);
  drain(io);
  EXPECT_EQ(controller->message.value(),
            "macOS의 사용자 승인을 기다립니다. 시스템 안내를 직접 확인해주세요.");
  const double before = clock.now();
  finish(run);
  // The fake clock shows the watchdog ended the run 120 s after this point, to within 0.01 s.
  EXPECT_NEAR(clock.now() - before, 120, 0.01);
  EXPECT_EQ(controller->message.value(), kFailedMessage);
  EXPECT_TRUE(service->find(owned));

  // A finish and an approval after the watchdog change nothing: the message, the configuration and
  // the termination count stay as the failure left them.
  installer->finish(0, SystemExtensionResult::completed);
  installer->approve(0);
  drain(io);
  EXPECT_EQ(controller->message.value(), kFailedMessage);
  EXPECT_TRUE(service->find(owned));
  EXPECT_EQ(alerts->terminations, 0);

  // A failed run stays blocked: the command does nothing more in this process.
  const auto shown = alerts->shown.size();
  // A run after the failure shows no alert and submits no second request.
  auto again = remove(controller);
  finish(again);
  EXPECT_EQ(alerts->shown.size(), shown);
  EXPECT_EQ(installer->requests.size(), 1u);
  EXPECT_TRUE(controller->blocksConnections.value());
}

TEST_F(DirectUninstallControllerTest, ASecondStartWhileTheConfirmationIsOpenDoesNothing) {
  auto controller = make();
  // The first confirmation is held open, so the second start arrives while it is still showing.
  alerts->holdNext = true;
  auto first = remove(controller);
  runUntil([&] { return alerts->held.has_value(); });
  auto second = remove(controller);
  finish(second);
  EXPECT_EQ(alerts->shown.size(), 1u);
  alerts->held->resume(0);  // the user cancels the first
  finish(first);
  EXPECT_FALSE(controller->blocksConnections.value());
  // Once the confirmation is closed the command works again.
  alerts->answers = {0};
  auto third = remove(controller);
  finish(third);
  EXPECT_EQ(alerts->shown.size(), 2u);
}

TEST_F(DirectUninstallControllerTest, AStopThatIsNotConfirmedFailsTheRunBeforeDeactivation) {
  // The service never confirms the stop, so the run ends in the failure alert without submitting a
  // deactivation, and the owned configuration stays.
  service->stopHangs = true;
  auto controller = make();
  auto run = remove(controller);
  finish(run);
  EXPECT_TRUE(installer->requests.empty());
  EXPECT_EQ(alerts->shown.back().messageText, kFailedAlert);
  EXPECT_TRUE(service->find(owned));
  EXPECT_EQ(refusals, 1);  // the window's model takes up its session checks again
}

TEST_F(DirectUninstallControllerTest, APlanRunsItsStepsInOrderAndStopsAtTheFirstFailure) {
  std::vector<std::string> steps;
  auto step = [&](std::string name, bool fails) {
    // `name` and `fails` are copied into the step because `step`'s parameters are gone once it
    // returns; `steps` is shared by reference.
    return [&steps, name, fails]() -> Async<void> {
      steps.push_back(name);
      if (fails) throw OVFailure(OVFailure::Kind::cleanupFailed);
      co_return;
    };
  };
  // `failing` is the 1-based step that throws, and 0 means none. For example, failing 2 records
  // "stop" and "deactivate" and never runs "remove".
  for (int failing = 0; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    steps.clear();
    // The deactivate step is built first and copied into the plan's second lambda, which must
    // return a DirectUninstallOutcome rather than void.
    auto deactivateStep = step("deactivate", failing == 2);
    DirectUninstallPlan plan{step("stop", failing == 1),
                             [&, deactivateStep]() -> Async<DirectUninstallOutcome> {
                               co_await deactivateStep();
                               co_return DirectUninstallOutcome::restartRequired;
                             },
                             step("remove", failing == 3)};
    std::optional<DirectUninstallOutcome> outcome;
    // `this->` picks the harness's `outcome` helper over the local variable of the same name. The
    // helper gives "ok" or the failure's name.
    const auto result = this->outcome([&]() -> Async<void> { outcome = co_await plan.run(); });
    const std::vector<std::string> all{"stop", "deactivate", "remove"};
    EXPECT_EQ(steps,
              failing == 0 ? all : std::vector<std::string>(all.begin(), all.begin() + failing));
    EXPECT_EQ(result, failing == 0 ? "ok" : "OVFailure.cleanupFailed");
    if (failing == 0) {
      EXPECT_EQ(outcome, DirectUninstallOutcome::restartRequired);
    }
  }
}

}  // namespace
}  // namespace tesk::testing
