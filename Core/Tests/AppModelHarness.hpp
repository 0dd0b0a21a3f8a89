// A test fixture that builds an AppModel on a scripted member service and the real coordinator
// over a scripted tunnel, all on a VirtualClock, and runs the main thread step by step.
#pragma once

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/openvpn/OVConnectionCoordinator.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/ErrorDescription.hpp"
#include "Testing/FakeMemberService.hpp"
#include "Testing/FakeSystemTunnel.hpp"
#include "Testing/VirtualClock.hpp"
#include "Testing/VirtualTimeHarness.hpp"

namespace tesk::testing {

// A path watcher the test fires by hand.
class FakePathWatcher : public OVAttemptPathWatching {
 public:
  void start(std::function<void()> changed) override {
    starts++;
    changed_ = std::move(changed);
  }
  void stop() override {
    stops++;
    changed_ = nullptr;
  }
  bool watching() const { return changed_ != nullptr; }
  // Reports a network change to the current watch, once.
  void fire() {
    if (auto changed = std::exchange(changed_, nullptr)) changed();
  }
  int starts = 0;
  int stops = 0;

 private:
  std::function<void()> changed_;
};

class AppModelTest : public ::testing::Test {
 protected:
  using State = OVConnectionCoordinator::State;

  AppModelTest() {
    arguments.service = service;
    arguments.connection = coordinator;
    arguments.pathWatcher = pathWatcher;
  }
  // Releasing the model leaves its weakly held tasks to end at their next wake-up: let virtual
  // time run until nothing sleeps any more, so no task is left suspended.
  ~AppModelTest() override {
    stateSubscription.reset();
    model.reset();
    settle();
    for (int i = 0; i < 10000 && clock.pendingSleeps() > 0; ++i) {
      clock.advanceTo(clock.nextDeadline());
      settle();
    }
    coordinator.reset();
    tunnel->endStatusStreams();
    settle();
  }

  // Builds the model from `arguments` and records every published connection state.
  std::shared_ptr<AppModel> build() {
    model = AppModel::make(
        arguments,
        AppModelEnvironment{io.get_executor(), clock, [this] { return wallNow; },
                            [this](std::uint64_t bound) { return random ? random(bound) : 0; },
                            Log("TeskVPN", "tunnel-lifecycle")});
    stateSubscription = model->connectionState.subscribe(
        [this](const State& state) { shownStates.push_back(state); }, false);
    return model;
  }

  // Runs everything ready on the main thread without moving time.
  void settle() { drain(io); }
  // Moves virtual time forward, waking each sleep at its own deadline.
  void advance(double seconds) { testing::advanceVirtualTime(io, clock, seconds); }

  // Signs in with the service's next login reply and lets the login finish.
  void signIn() {
    model->login("member", "secret", true, false);
    settle();
    ASSERT_TRUE(model->account.value().has_value());
  }

  // A login that fails with a cleanup failure: quitting is refused until a login succeeds.
  void blockTerminationByAFailedLogin() {
    service->loginScript.then(
        ServiceReply<AccountSession>::fail(OVFailure(OVFailure::Kind::cleanupFailed)));
    model->login("member", "secret", true, false);
    settle();
    ASSERT_TRUE(model->terminationBlocked());
  }

  // Brings the tunnel up through the coordinator alone, as if a connection had succeeded.
  void connectTunnel() {
    auto coordinator = this->coordinator;
    auto service = this->service;
    auto task = spawn(io.get_executor(), [coordinator, service]() -> Async<void> {
      // Named first: g++ 12 mishandles a temporary with captures inside a co_await expression.
      OVAdmission admission = [service]() -> Async<std::shared_ptr<OVTicketLease>> {
        co_return service->freshLease("kr-1");
      };
      co_await coordinator->connect(admission);
    });
    settle();
    ASSERT_EQ(coordinator->state(), State::connected);
    ASSERT_EQ(model->connectionState.value(), State::connected);
  }

  // Runs the coroutine lambda `fn` as a task on the main thread (it may wait for time to move).
  template <class F>
  TaskHandle<void> start(F fn) {
    return spawn(io.get_executor(), [fn]() mutable -> Async<void> { co_await fn(); });
  }
  static std::string outcomeOf(const TaskHandle<void>& task) {
    if (!task.done()) return "running";
    return task.error() ? describeError(task.error()) : "ok";
  }

  asio::io_context io;
  VirtualClock clock{1000.0};
  WallTime wallNow = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 6 / 1));
  std::function<std::uint64_t(std::uint64_t)> random;
  std::shared_ptr<FakeMemberService> service = std::make_shared<FakeMemberService>(clock);
  std::shared_ptr<FakeSystemTunnel> tunnel = std::make_shared<FakeSystemTunnel>(clock);
  std::shared_ptr<OVConnectionCoordinator> coordinator =
      std::make_shared<OVConnectionCoordinator>(io.get_executor(), clock, tunnel);
  std::shared_ptr<FakePathWatcher> pathWatcher = std::make_shared<FakePathWatcher>();
  AppModelArguments arguments;
  std::shared_ptr<AppModel> model;
  std::vector<State> shownStates;
  Subscription stateSubscription;
};

}  // namespace tesk::testing
