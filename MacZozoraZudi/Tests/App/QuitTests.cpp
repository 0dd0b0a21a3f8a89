// Quitting: one cleanup per request, the window kept when it fails, the cleanup's own order.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <csignal>

#include "App/AppFixture.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskMac/system/MacTerminationBridge.hpp"

namespace tesk::testing {
namespace {

class QuitTest : public AppFixture {
 protected:
  // A cleanup the test holds open and can make fail.
  int cleanups = 0;
  bool release = false;
  bool fail = false;
  void installHeldCleanup() {
    MacTerminationBridge::cleanup = [this]() -> Async<void> {
      ++cleanups;
      while (!release) co_await SystemClock::shared().sleep(0.005);
      if (fail) throw std::runtime_error("refused");
    };
  }
};

TEST_F(QuitTest, ASecondQuitWhileTheCleanupWaitsRunsNothingAndTheFirstFinishes) {
  build();
  installHeldCleanup();
  terminator->requestQuit();
  terminator->requestQuit();
  spinFor(std::chrono::milliseconds(30));
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(finished, 0) << "the process ended before the cleanup";
  terminator->requestQuit();
  release = true;
  waitFor([&] { return finished == 1; }, "quit finished");
  spinFor(std::chrono::milliseconds(20));
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(terminator->terminating());
}

TEST_F(QuitTest, AFailingCleanupKeepsTheWindowShowsOneAlertAndTheNextQuitRunsItAgain) {
  build();
  installHeldCleanup();
  release = true;
  fail = true;
  terminator->requestQuit();
  waitFor([&] { return terminator->quitFailureShown(); }, "the quit-failure alert");
  EXPECT_EQ(finished, 0);
  EXPECT_FALSE(terminator->terminating());
  // Menu and signals are not blocked by the in-window alert: a second failure keeps one alert.
  terminator->requestQuit();
  waitFor([&] { return cleanups == 2 && !terminator->terminating(); }, "second cleanup");
  EXPECT_TRUE(terminator->quitFailureShown());
  terminator->dismissQuitFailure();
  EXPECT_FALSE(terminator->quitFailureShown());
  fail = false;
  terminator->requestQuit();
  waitFor([&] { return finished == 1; }, "quit after success");
  EXPECT_EQ(cleanups, 3);
}

TEST_F(QuitTest, WithoutAnInstalledCleanupTheOwnTunnelIsStopped) {
  build();
  ASSERT_FALSE(MacTerminationBridge::cleanup);
  terminator->requestQuit();
  waitFor([&] { return finished == 1; }, "quit");
  EXPECT_EQ(own.stops, 1);
}

TEST_F(QuitTest, SigtermRunsOneCleanup) {
  build();
  installHeldCleanup();
  release = true;
  terminator->watchSignals(runtime.worker());
  ASSERT_EQ(std::raise(SIGTERM), 0);
  waitFor([&] { return finished == 1; }, "quit on SIGTERM");
  EXPECT_EQ(cleanups, 1);
}

// The installed cleanup: the network watch stopped, the model stopped, the own tunnel stopped; the
// first failure ends it, and a refused quit restarts the network watch so the start-up screen does
// not wait on a stopped one.
TEST_F(QuitTest, TheInstalledCleanupStopsInOrderAndRestartsTheNetworkWatchWhenItFails) {
  build();
  view->begin();
  ASSERT_TRUE(MacTerminationBridge::cleanup);
  waitFor([&] { return paths.active() == 1; }, "network watch");
  own.stopFails = true;
  terminator->requestQuit();
  waitFor([&] { return terminator->quitFailureShown(); }, "refused quit");
  EXPECT_EQ(own.stops, 1);
  EXPECT_EQ(paths.active(), 1) << "the network watch was not restarted";
  EXPECT_EQ(paths.started(), 2);
  network(true);
  waitFor([&] { return startup->currentState() == StartupPreparation::State::ready; },
          "network ready after the refused quit");

  own.stopFails = false;
  terminator->requestQuit();
  waitFor([&] { return finished == 1; }, "quit");
  EXPECT_EQ(own.stops, 2);
  EXPECT_TRUE(model->manualStopRequested()) << "the model was not stopped";
}

TEST_F(QuitTest, AModelThatRefusesToStopEndsTheCleanupBeforeTheOwnTunnel) {
  build();
  view->begin();
  // A login that ended in a cleanup failure blocks quitting in the model.
  service->loginScript.then(
      ServiceReply<AccountSession>::fail(OVFailure(OVFailure::Kind::cleanupFailed)));
  model->login("alice", "secret", false, false);
  waitFor([&] { return model->terminationBlocked(); }, "blocked model");
  terminator->requestQuit();
  waitFor([&] { return terminator->quitFailureShown(); }, "refused quit");
  EXPECT_EQ(own.stops, 0);
  EXPECT_EQ(finished, 0);
}

// The model stopped for the quit, then the own tunnel's stop was refused: the member is still
// signed in, so the session is still checked and a revoked device still ends it.
TEST_F(QuitTest, AQuitRefusedAfterTheModelStoppedStillChecksTheSession) {
  build();
  view->begin();
  model->login("alice", "secret", false, false);
  waitFor([&] { return model->account.value().has_value(); }, "signed in");
  own.stopFails = true;
  terminator->requestQuit();
  waitFor([&] { return terminator->quitFailureShown(); }, "refused quit");
  ASSERT_TRUE(model->account.value());
  service->checkScript.then(ServiceReply<bool>::ok(false));
  for (int i = 0; i < 20 && model->account.value(); ++i) {
    clock.advance(1);
    spinFor(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(model->account.value()) << "the revoked device went unnoticed";
  EXPECT_EQ(service->count("checkSession"), 1);
}

}  // namespace
}  // namespace tesk::testing
