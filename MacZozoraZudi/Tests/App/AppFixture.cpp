/*
 * Implements the scripted own tunnel and a fixture that puts the real AppModel behind a MacOVView
 * and a termination delegate on the GUI-thread executor, fed by the fake member service, the fake
 * path monitor and the virtual clock. build() assembles the model, the start-up preparation and
 * the recovery, sending each inspection and stop of the own tunnel to `own`, and open() then adds
 * the offscreen window. Tests drive it through network(), signIn() and holdRefusedLogin(), each
 * waiting by spinning the GUI loop. The destructor stops the model, drains virtual sleeps, tears
 * down the window, delegate, runtime and view in that order, and fails the test on any Qt warning.
 */
#include "App/AppFixture.hpp"

#include <QQuickWindow>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskMac/system/MacTerminationBridge.hpp"
#include "TeskSupport/Clock.hpp"

namespace tesk::testing {

// The call is counted before any hold, so a held inspection already shows in `inspections`. While
// holdInspections is set it polls every 5 ms on the system clock rather than the fixture's virtual
// one, so a test releases it by clearing the flag.
Async<std::vector<OVSystemStatus>> ScriptedOwnTunnel::inspect() {
  ++inspections;
  while (holdInspections) co_await SystemClock::shared().sleep(0.005);
  co_return statuses;
}

Async<void> ScriptedOwnTunnel::stop() {
  ++stops;
  co_await SystemClock::shared().sleep(0.001);
  // The stop is counted before this throw, so a failing stop still shows in `stops` and leaves the
  // statuses as they were.
  if (stopFails) throw std::runtime_error("the own tunnel did not go down");
  if (stopBringsDown) {
    for (auto& status : statuses) status = OVSystemStatus::disconnected;
  }
}

AppFixture::AppFixture() {
  paths.setCurrent(std::nullopt);  // the network check waits for the test's report
  service = std::make_shared<FakeMemberService>(clock);
  // Drops any warnings gathered before this test, so the destructor's check sees only this
  // fixture's.
  takeQtWarnings();
}

AppFixture::~AppFixture() {
  // Ends the model's tasks (session checks wait on the virtual clock, which would keep them).
  if (model) {
    auto stopping = spawn(runtime.executor(), [m = model]() -> Async<void> {
      // The lambda holds its own copy of the shared model pointer for the coroutine, and any
      // failure of the stop is swallowed so teardown goes on.
      try {
        co_await m->stopForTermination();
      } catch (...) {
      }
    });
    spinUntil([&] { return stopping.done(); });
  }
  // Tasks still sleeping on the virtual clock (time-outs of finished requests) would stay
  // suspended for ever: let virtual time run until nothing sleeps.
  for (int i = 0; i < 200 && clock.pendingSleeps() > 0; ++i) {
    // Capped at 200 rounds so a sleep that keeps rescheduling cannot hang teardown; each round
    // jumps to the earliest deadline and spins 2 ms so the woken tasks run.
    clock.advanceTo(clock.nextDeadline());
    spinFor(std::chrono::milliseconds(2));
  }
  window_.reset();
  // Signal watching ends before the runtime shuts down, and the delegate itself is destroyed only
  // after the shutdown.
  if (terminator) terminator->stopWatchingSignals();
  runtime.shutdown();
  terminator.reset();
  view.reset();
  // Clears the process-wide quit hooks so they hold nothing of this fixture once it is gone.
  MacTerminationBridge::cleanup = nullptr;
  MacTerminationBridge::cleanupRefused = nullptr;
  const auto warnings = takeQtWarnings();
  EXPECT_TRUE(warnings.empty()) << "Qt warned: " << ::testing::PrintToString(warnings);
}

void AppFixture::build(const std::function<void(MacOVViewParts&)>& configure) {
  AppModelArguments arguments;
  // A test that set memberService before build() replaces the scripted `service` in the model.
  arguments.service = memberService ? memberService : service;
  arguments.connection = connection;
  arguments.pathWatcher = pathWatcher;
  model = AppModel::make(std::move(arguments), AppModelEnvironment{runtime.executor(), clock});
  startup = StartupPreparation::make(runtime.executor(), paths.factory());
  recovery = std::make_shared<OVStartupRecovery>([this] { return own.inspect(); },
                                                 [this] { return own.stop(); }, true);
  MacOVViewParts parts;
  parts.model = model;
  parts.startup = startup;
  parts.recovery = recovery;
  parts.stopOwned = [this] { return own.stop(); };
  parts.removalBlocks = &removalBlocks;
  parts.removalMessage = &removalMessage;
  parts.prepareRemoval = [this]() -> Async<void> {
    ++removals;
    co_return;
  };
  parts.urlOpener = UrlOpener([this](const QUrl& url) { opened.push_back(url); });
  // configure runs after every default part is set, so it can replace any of them before the view
  // takes the parts.
  if (configure) configure(parts);
  view = std::make_unique<MacOVView>(runtime.executor(), std::move(parts));
  terminator = std::make_unique<MacTerminationDelegate>(
      runtime.executor(), [this] { return own.stop(); }, [this] { ++finished; });
}

void AppFixture::open(const std::function<void(MacOVViewParts&)>& configure) {
  build(configure);
  applyMacAppearance();
  window_ = std::make_unique<MacWindow>(*view, *terminator);
  // A failed ASSERT_NE returns from open(), so show() is never called on a null window.
  ASSERT_NE(window(), nullptr);
  window()->show();
  waitFor([this] { return window()->isExposed(); }, "window shown");
}

void AppFixture::network(bool satisfied) {
  paths.report(satisfied ? FakePathMonitor::satisfied({platform::InterfaceKind::wiredEthernet})
                         : FakePathMonitor::unsatisfied());
}

void AppFixture::signIn(std::optional<AccountSession> account) {
  // Without an account no login reply is scripted here, and the login gets whatever the service
  // answers next.
  if (account) service->loginScript.then(ServiceReply<AccountSession>::ok(std::move(*account)));
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  model->login("alice", "secret", false, false);
  waitFor([&] { return view->currentScreen() == MacScreen::home; }, "home");
}

// The gated reply waits until the test opens the gate and then fails with invalidCredentials; the
// form is only filled, not submitted.
std::shared_ptr<FakeGate> AppFixture::holdRefusedLogin() {
  auto gate = std::make_shared<FakeGate>();
  service->loginScript.then(ServiceReply<AccountSession>::gated(
      gate, std::nullopt,
      std::make_exception_ptr(MemberFailure(MemberFailureKind::invalidCredentials))));
  view->setProperty("username", QStringLiteral("alice"));
  view->setProperty("password", QStringLiteral("secret"));
  return gate;
}

// ASSERT_TRUE returns only from this helper, so a caller that must stop on a timeout wraps it in
// ASSERT_NO_FATAL_FAILURE.
void AppFixture::waitFor(const std::function<bool()>& done, const char* what) {
  ASSERT_TRUE(spinUntil(done)) << "timed out waiting for: " << what;
}

}  // namespace tesk::testing
