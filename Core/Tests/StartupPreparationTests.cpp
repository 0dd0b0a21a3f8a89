/*
 * Tests StartupPreparation against a FakePathMonitor on an io_context that only runs queued work
 * when a test drains it. Each test can therefore place path reports, start() calls and stop()
 * calls in an exact order before any report is handled. It then checks the resulting state and the
 * monitor counts: monitors created, monitors active and their labels.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <vector>

#include "TeskCore/membership/StartupPreparation.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakePathMonitor.hpp"

namespace tesk {
namespace {

using platform::InterfaceKind;
using State = StartupPreparation::State;
using testing::FakePathMonitor;

class StartupPreparationTest : public ::testing::Test {
 protected:
  // Reports reach the preparation through io, so nothing changes state until this runs; that is
  // why checking is still seen right after start().
  void drain() { testing::drain(io); }

  asio::io_context io;
  FakePathMonitor monitors;
  std::shared_ptr<StartupPreparation> preparation =
      StartupPreparation::make(io.get_executor(), monitors.factory());
};

TEST_F(StartupPreparationTest, FirstSatisfiedReportMakesItReadyForGood) {
  std::vector<State> seen;
  auto subscription = preparation->state().subscribe([&](const State& s) { seen.push_back(s); });
  // The current path is what a newly started monitor reports on its own; std::nullopt in later
  // tests means no report until the test calls report().
  monitors.setCurrent(FakePathMonitor::satisfied({InterfaceKind::wiredEthernet}));
  preparation->start();
  EXPECT_EQ(preparation->currentState(), State::checking);
  drain();
  EXPECT_EQ(preparation->currentState(), State::ready);
  EXPECT_EQ(monitors.active(), 0) << "the monitor ends with its first report";
  EXPECT_EQ(monitors.labels(), std::vector<std::string>{"brenn.teskvpn.startup-readiness"});

  // Once ready, start() creates no monitor, so an unsatisfied path no longer matters.
  monitors.setCurrent(FakePathMonitor::unsatisfied());
  preparation->start();
  drain();
  EXPECT_EQ(preparation->currentState(), State::ready);
  EXPECT_EQ(monitors.created(), 1) << "readiness is never tested again";
  EXPECT_EQ(seen, (std::vector<State>{State::checking, State::checking, State::ready}));
}

TEST_F(StartupPreparationTest, OnlyTheFirstReportDecides) {
  monitors.setCurrent(std::nullopt);
  preparation->start();
  // Two reports reach the main thread's queue before it runs: the first one decides.
  monitors.report(FakePathMonitor::unsatisfied());
  // Queued behind the unsatisfied report; it is never applied because the first report already
  // ended the check.
  monitors.report(FakePathMonitor::satisfied({InterfaceKind::wifi}));
  drain();
  EXPECT_EQ(preparation->currentState(), State::offline);
  EXPECT_EQ(monitors.active(), 0);

  // Offline stays until the user retries; the retry after the network came back is ready.
  monitors.report(FakePathMonitor::satisfied({InterfaceKind::wifi}));
  // The monitor ended with its first report, so the satisfied report just given changes nothing;
  // only a new start() opens a new check.
  drain();
  EXPECT_EQ(preparation->currentState(), State::offline);
  preparation->start();
  drain();
  EXPECT_EQ(preparation->currentState(), State::ready);
}

TEST_F(StartupPreparationTest, ALateReportOfAnEarlierCheckIsIgnored) {
  monitors.setCurrent(FakePathMonitor::satisfied({InterfaceKind::wiredEthernet}));
  preparation->start();  // its report waits in the queue
  monitors.setCurrent(FakePathMonitor::unsatisfied());
  // This start() supersedes the first check, so the satisfied report queued earlier is dropped and
  // the unsatisfied one decides.
  preparation->start();
  drain();
  EXPECT_EQ(preparation->currentState(), State::offline);
  EXPECT_EQ(monitors.created(), 2);
  EXPECT_EQ(monitors.active(), 0);
}

TEST_F(StartupPreparationTest, StopKeepsCheckingAndNoLaterReportCounts) {
  monitors.setCurrent(FakePathMonitor::satisfied({InterfaceKind::cellular}));
  preparation->start();
  // stop() ends the monitor before its queued report runs and leaves the state at checking.
  preparation->stop();
  drain();
  EXPECT_EQ(preparation->currentState(), State::checking);
  EXPECT_EQ(monitors.active(), 0);
  monitors.report(FakePathMonitor::satisfied({InterfaceKind::cellular}));
  drain();
  EXPECT_EQ(preparation->currentState(), State::checking);
}

TEST_F(StartupPreparationTest, ReleasingTheObjectEndsItsMonitor) {
  monitors.setCurrent(std::nullopt);
  preparation->start();
  EXPECT_EQ(monitors.active(), 1);
  monitors.report(FakePathMonitor::satisfied({InterfaceKind::wifi}));  // queued, not yet run
  preparation.reset();
  EXPECT_EQ(monitors.active(), 0);
  drain();  // the queued report finds the object gone and does nothing
}

}  // namespace
}  // namespace tesk
