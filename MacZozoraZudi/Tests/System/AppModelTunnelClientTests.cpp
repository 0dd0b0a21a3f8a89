// The application model over the real tunnel client and coordinator, on the simulated tunnel
// service: connect, rates, stop, a transient start failure, and recovery after a network change.

#include <gtest/gtest.h>

#include <algorithm>

#include "SystemTestSupport.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/openvpn/OVConnectionCoordinator.hpp"
#include "TeskPlatform/vpn/ServiceVPNPreferences.hpp"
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

  // Runs the main thread and moves virtual time (at most `seconds`) until `done` holds; virtual
  // time moves to the next sleep's end only once the socket to the simulated service is quiet.
  bool runFor(const std::function<bool()>& done, double seconds) {
    const double end = h.clock.now() + seconds;
    for (int step = 0; step < 100000 && !done(); ++step) {
      drain(h.io);
      h.io.restart();
      const auto ran = h.io.run_one_for(std::chrono::milliseconds(1));
      drain(h.io);
      if (done()) break;
      if (ran > 0) continue;  // time waits while the socket is busy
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

// The link to the service drops for half a second, twenty times in a row, while the tunnel runs
// on in the service: the connection stays as it is on the home screen and the traffic rates come
// back after each drop.
TEST_F(AppModelTunnelClientTest, AConnectedTunnelOutlastsDroppedLinksToTheService) {
  model->toggleConnection();
  ASSERT_TRUE(runFor([&] { return model->connectionState.value() == State::connected; }, 5));
  const std::string attempt = *h.client->activeAttemptID();
  std::vector<State> states;
  std::vector<std::string> errors;
  auto watchStates = model->connectionState.subscribe([&](State s) { states.push_back(s); }, false);
  auto watchErrors = model->connectionError.subscribe(
      [&](const auto& error) { errors.push_back(error.value_or("")); }, false);
  const auto link =
      std::dynamic_pointer_cast<platform::ServiceVPNPreferences>(h.preferences)->link();
  ASSERT_TRUE(runFor([&] { return model->trafficRates.value().has_value(); }, 3));

  for (int drop = 0; drop < 20; ++drop) {
    SCOPED_TRACE(drop);
    h.service->dropConnection();
    h.runUntil([&] { return !link->connected(); });
    // Half a second away; the connection stays.
    runFor([] { return false; }, 0.5);
    EXPECT_EQ(model->connectionState.value(), State::connected);
    h.service->restore();
    const auto asked = h.service->messages.size();
    h.service->downloadedBytes += 1000000;
    ASSERT_TRUE(runFor(
        [&] {
          return link->connected() && h.service->messages.size() >= asked + 2 &&
                 model->trafficRates.value().has_value();
        },
        5));
    EXPECT_EQ(model->connectionState.value(), State::connected);
    EXPECT_EQ(model->connectionButtonTitle(), "연결 해제");
  }
  EXPECT_EQ(
      std::count_if(states.begin(), states.end(), [](State s) { return s != State::connected; }), 0)
      << "left connected";
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_FALSE(model->interruptedConnection.value());
  EXPECT_EQ(*h.client->activeAttemptID(), attempt);
  EXPECT_EQ(h.service->startOptions.size(), 1u);
  EXPECT_EQ(h.service->stopRequests, 0);

  // Positive control: a tunnel that really went down meanwhile is seen once the link is back.
  h.service->dropConnection();
  h.runUntil([&] { return !link->connected(); });
  h.service->endTunnel(h.ownedID(), 3001, attempt);
  h.service->restore();
  ASSERT_TRUE(runFor([&] { return model->interruptedConnection.value(); }, 5));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "VPN 연결이 중단되었습니다. 연결 상태를 확인하고 다시 시도해주세요.");
}

}  // namespace
}  // namespace tesk::testing
