// The application model over the real tunnel client and coordinator, on the simulated tunnel
// service: connect, rates, stop, a transient start failure, and recovery after a network change.

#include <gtest/gtest.h>

#include "SystemTestSupport.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/openvpn/OVConnectionCoordinator.hpp"
#include "Testing/FakeMemberService.hpp"

namespace tesk::testing {
namespace {

using State = OVConnectionCoordinator::State;

class NoPathChanges : public OVAttemptPathWatching {
 public:
  void start(std::function<void()>) override {}
  void stop() override {}
};

class AppModelTunnelClientTest : public ::testing::Test {
 protected:
  AppModelTunnelClientTest() {
    coordinator = std::make_shared<OVConnectionCoordinator>(h.io.get_executor(), h.clock, h.client);
    AppModelArguments arguments;
    arguments.service = service;
    arguments.connection = coordinator;
    arguments.pathWatcher = std::make_shared<NoPathChanges>();
    model = AppModel::make(arguments, AppModelEnvironment{h.io.get_executor(), h.clock});
    model->login("member", "secret", true, false);
    runFor([&] { return model->account.value().has_value(); }, 1);
  }
  ~AppModelTunnelClientTest() override {
    if (coordinator->state() == State::connected) {
      model->toggleConnection();
      runFor([&] { return coordinator->state() == State::idle; }, 15);
    }
    model.reset();
    coordinator.reset();
    // Status polls end once they find the client gone.
    h.client.reset();
    runFor([] { return false; }, 20);
  }

  // Runs the main thread and moves virtual time (at most `seconds`) until `done` holds; socket
  // traffic to the simulated service gets a moment of real time before each step of time.
  bool runFor(const std::function<bool()>& done, double seconds) {
    const double end = h.clock.now() + seconds;
    for (int step = 0; step < 100000 && !done(); ++step) {
      drain(h.io);
      h.io.restart();
      h.io.run_one_for(std::chrono::milliseconds(1));
      drain(h.io);
      if (done()) break;
      const double next = h.clock.nextDeadline();
      if (next < 0 || next > end) {
        if (h.clock.now() >= end) break;
        h.clock.advanceTo(end);
      } else {
        h.clock.advanceTo(next);
      }
    }
    return done();
  }

  TunnelClientHarness h;
  std::shared_ptr<FakeMemberService> service = std::make_shared<FakeMemberService>(h.clock);
  std::shared_ptr<OVConnectionCoordinator> coordinator;
  std::shared_ptr<AppModel> model;
};

TEST_F(AppModelTunnelClientTest, ConnectShowTrafficAndStop) {
  h.service->uploadedBytes = 0;
  h.service->downloadedBytes = 0;
  model->toggleConnection();
  ASSERT_TRUE(runFor([&] { return model->connectionState.value() == State::connected; }, 5));
  EXPECT_EQ(h.service->startOptions.size(), 1u);
  EXPECT_EQ(model->selectedServerID.value(), "kr-1");
  EXPECT_TRUE(model->connectedAt.value());

  // One second of traffic at 8 Mbit/s down and 0.8 Mbit/s up.
  ASSERT_TRUE(runFor([&] { return model->trafficText(true) == "0.00"; }, 3));
  h.service->downloadedBytes = 1000000;
  h.service->uploadedBytes = 100000;
  ASSERT_TRUE(runFor([&] { return model->trafficText(true) != "0.00"; }, 3));
  EXPECT_EQ(model->trafficText(true), "8.00");
  EXPECT_EQ(model->trafficText(false), "0.80");

  model->toggleConnection();
  EXPECT_EQ(model->connectionState.value(), State::stopping);
  ASSERT_TRUE(runFor([&] { return model->connectionState.value() == State::idle; }, 11));
  EXPECT_EQ(h.service->stopRequests, 1);
  EXPECT_FALSE(model->connectionError.value());
  EXPECT_EQ(model->trafficText(true), "\u2014");
}

TEST_F(AppModelTunnelClientTest, ATransientStartFailureIsRetriedOnAnotherAllocation) {
  h.service->starts.push_back(SimulatedStart::fails(1004));
  service->allocateScript.then(
      ServiceReply<std::optional<OVAllocatedTarget>>::ok(FakeMemberService::target("kr-2")));
  model->toggleConnection();
  ASSERT_TRUE(runFor([&] { return model->connectionState.value() == State::connected; }, 20));
  EXPECT_EQ(h.service->startOptions.size(), 2u);
  EXPECT_EQ(service->count("allocate"), 2);
  EXPECT_EQ(model->selectedServerID.value(), "kr-1");
  EXPECT_FALSE(model->connectionError.value());
  EXPECT_TRUE(h.hasDiagnostics());  // the failed start left its diagnostics file
}

TEST_F(AppModelTunnelClientTest, ANetworkChangeLossIsRecovered) {
  model->toggleConnection();
  ASSERT_TRUE(runFor([&] { return model->connectionState.value() == State::connected; }, 5));
  const std::string first = *h.client->activeAttemptID();
  std::vector<std::string> errors;
  auto watch = model->connectionError.subscribe(
      [&](const auto& error) { errors.push_back(error.value_or("")); }, false);

  h.service->endTunnel(h.ownedID(), 3001, first);
  ASSERT_TRUE(runFor([&] { return model->interruptedConnection.value(); }, 2));
  EXPECT_EQ(model->connectionState.value(), State::connecting);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "VPN 연결이 중단되었습니다. 연결 상태를 확인하고 다시 시도해주세요.");

  ASSERT_TRUE(runFor([&] { return model->connectionState.value() == State::connected; }, 20));
  EXPECT_NE(*h.client->activeAttemptID(), first);
  EXPECT_EQ(service->count("allocate(|recovery)"), 1);
  EXPECT_FALSE(model->interruptedConnection.value());
  EXPECT_FALSE(model->connectionError.value());
}

}  // namespace
}  // namespace tesk::testing
