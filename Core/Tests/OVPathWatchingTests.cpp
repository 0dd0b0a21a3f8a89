// Network-change rules, the attempt path monitor and the default transition-network wait.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "TeskCore/openvpn/OVAttemptPathMonitor.hpp"
#include "TeskCore/openvpn/OVNetworkChangePolicy.hpp"
#include "TeskCore/openvpn/OVSystemTunnel.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/ErrorDescription.hpp"
#include "Testing/FakePathMonitor.hpp"

namespace tesk {
namespace {

using I = OVNetworkChangePolicy::Interface;
using Kind = platform::InterfaceKind;
using testing::FakePathMonitor;

// The same steps run with established true and then false. The first usable path becomes the
// baseline, and losing the path counts as a change only when not established. When established,
// the loss instead leaves awaitingHealthyPath set. The return to wifi matches the baseline, so the
// revision stays at 1.
TEST(OVNetworkChangePolicy, LossAndReturnOnTheSameInterfacesCountOnce) {
  for (bool established : {true, false}) {
    OVNetworkChangePolicy policy;
    EXPECT_FALSE(policy.observe(true, {I::wifi}, established));
    EXPECT_FALSE(policy.observe(true, {I::wifi}, established));
    EXPECT_EQ(policy.observe(false, {}, established), !established);
    EXPECT_FALSE(policy.observe(true, {I::wifi}, established));
    EXPECT_EQ(policy.pathRevision, 1u);
    EXPECT_EQ(policy.awaitingHealthyPath, established);
    EXPECT_EQ(policy.triggered, !established);
  }
}

// Going from {wifi} to {wifi, wired} raises the revision and replaces the baseline, yet observe
// returns false because the connection is established. A usable path with an empty set is ignored
// and does not clear the baseline.
TEST(OVNetworkChangePolicy, DifferentInterfacesAreAChangeAndTheNewBaseline) {
  OVNetworkChangePolicy policy;
  policy.observe(true, {I::wifi}, true);
  EXPECT_FALSE(policy.observe(true, {I::wifi, I::wired}, true));
  EXPECT_EQ(policy.pathRevision, 1u);
  EXPECT_EQ(policy.baseline, (OVNetworkChangePolicy::Interfaces{I::wifi, I::wired}));
  EXPECT_FALSE(policy.observe(true, {}, true));  // an empty set is no change
  EXPECT_EQ(policy.pathRevision, 1u);
}

// Only a path that is both available and has interfaces sets the baseline. Wifi while unavailable,
// or available with nothing, leaves the baseline unset and the revision at 0.
TEST(OVNetworkChangePolicy, NoBaselineUntilAUsablePathWithInterfaces) {
  OVNetworkChangePolicy policy;
  EXPECT_FALSE(policy.observe(false, {I::wifi}, false));
  EXPECT_FALSE(policy.observe(true, {}, false));
  EXPECT_FALSE(policy.baseline.has_value());
  EXPECT_EQ(policy.pathRevision, 0u);
}

// A confirmation clears awaitingHealthyPath only when it names the current revision while the path
// is available. Revision 1 is stale after 2. Revision 3 is current but arrives while the path is
// down. After wifi returns, matching the baseline without a new revision, the same 3 clears it.
TEST(OVNetworkChangePolicy, HealthyPathConfirmationNeedsTheCurrentRevisionWhileAvailable) {
  OVNetworkChangePolicy policy;
  policy.observe(true, {I::wifi}, true);
  policy.observe(true, {I::wired}, true);  // revision 1
  policy.observe(true, {I::wifi}, true);   // revision 2
  policy.confirmHealthyPath(1);
  EXPECT_TRUE(policy.awaitingHealthyPath);
  policy.observe(false, {}, true);  // revision 3, unavailable
  policy.confirmHealthyPath(3);
  EXPECT_TRUE(policy.awaitingHealthyPath);
  policy.observe(true, {I::wifi}, true);  // same interfaces again: no new change
  policy.confirmHealthyPath(3);
  EXPECT_FALSE(policy.awaitingHealthyPath);
}

// A monitor over fake platform monitors; the test's own thread is the main thread.
struct AttemptWatch {
  // The watcher's executor runs on this context, so handlers run only when the test drains it.
  asio::io_context io;
  FakePathMonitor monitors;
  // The watcher is held by shared_ptr so that a test can release it while updates are still
  // queued.
  std::shared_ptr<OVAttemptPathMonitor> watcher =
      std::make_shared<OVAttemptPathMonitor>(io.get_executor(), monitors.factory());
  // This counts the change callbacks the watcher makes.
  int changes = 0;

  void start() {
    watcher->start([this] { ++changes; });
  }
  // Drains after reporting, so the update has been handled before the test checks.
  void report(platform::NetworkPath path) {
    monitors.report(path);
    testing::drain(io);
  }
};

// Wifi, lost, then wifi again is no change. Wired is a change, reported once, and the platform
// monitor is released right away, so a later cellular report adds nothing.
TEST(OVAttemptPathMonitor, ReportsOnceWhenTheInterfaceKindsChange) {
  AttemptWatch w;
  w.start();
  EXPECT_EQ(w.monitors.labels(), std::vector<std::string>{"brenn.teskvpn.ov.attempt-path"});
  w.report(FakePathMonitor::satisfied({Kind::wifi}));
  w.report(FakePathMonitor::unsatisfied());
  w.report(FakePathMonitor::satisfied({Kind::wifi}));
  EXPECT_EQ(w.changes, 0);
  w.report(FakePathMonitor::satisfied({Kind::wiredEthernet}));
  EXPECT_EQ(w.changes, 1);
  EXPECT_EQ(w.monitors.active(), 0);  // stopped after the report
  w.report(FakePathMonitor::satisfied({Kind::cellular}));
  EXPECT_EQ(w.changes, 1);
}

// Neither an unsatisfied path nor one holding only Kind::other sets the baseline, so wifi becomes
// the first baseline and adding wired is the change.
TEST(OVAttemptPathMonitor, UnusableFirstPathsDoNotSetTheBaseline) {
  AttemptWatch w;
  w.start();
  w.report(FakePathMonitor::unsatisfied());
  w.report(FakePathMonitor::satisfied({Kind::other}));
  w.report(FakePathMonitor::satisfied({Kind::wifi}));
  EXPECT_EQ(w.changes, 0);
  w.report(FakePathMonitor::satisfied({Kind::wifi, Kind::wiredEthernet}));
  EXPECT_EQ(w.changes, 1);
}

// An update queued before the second start must not count against the first run's wifi baseline.
// The second start cancels the old monitor and treats wired as its own starting point.
TEST(OVAttemptPathMonitor, UpdatesAlreadyOnTheirWayFromAnEarlierRunAreDropped) {
  AttemptWatch w;
  w.start();
  w.report(FakePathMonitor::satisfied({Kind::wifi}));
  w.monitors.report(FakePathMonitor::satisfied({Kind::wiredEthernet}));  // queued, not run
  w.start();  // a new run: the queued update belongs to the old one
  testing::drain(w.io);
  EXPECT_EQ(w.changes, 0);
  // The new run starts afresh: its own monitor's first report is its baseline.
  EXPECT_EQ(w.watcher->policy().baseline, (OVNetworkChangePolicy::Interfaces{I::wired}));
  EXPECT_EQ(w.monitors.cancelled(), 1);

  // Stopping before the queued cellular update is drained means that update is ignored.
  w.monitors.report(FakePathMonitor::satisfied({Kind::cellular}));
  w.watcher->stop();  // stop right after a change was queued
  testing::drain(w.io);
  EXPECT_EQ(w.changes, 0);
}

// Resetting the only owner destroys the watcher. Its monitor is released, and the queued update
// reaches no callback.
TEST(OVAttemptPathMonitor, ReleasedWatcherCancelsItsMonitorAndIgnoresQueuedUpdates) {
  AttemptWatch w;
  w.start();
  w.report(FakePathMonitor::satisfied({Kind::wifi}));
  w.monitors.report(FakePathMonitor::satisfied({Kind::wiredEthernet}));
  w.watcher.reset();
  testing::drain(w.io);
  EXPECT_EQ(w.changes, 0);
  EXPECT_EQ(w.monitors.active(), 0);
}

// A tunnel that provides only the four required operations.
class MinimalTunnel : public OVSystemTunnel {
 public:
  // The factory goes to the base class, whose default waits create their path monitors from it.
  explicit MinimalTunnel(platform::PathMonitorFactory monitors)
      : OVSystemTunnel(std::move(monitors)) {}
  // These overrides do nothing, so the test exercises only the base class defaults.
  LatestValueStream<OVSystemStatus> statuses() override { return {}; }
  Async<void> prepare() override { co_return; }
  Async<void> start(std::shared_ptr<OVTicketLease>) override { co_return; }
  Async<void> stop() override { co_return; }
};

// With no overrides, the base gives no traffic snapshot and blocked as the interruption reason.
// The recovery-network wait and the qualification interrupt both fail with OVFailure.unavailable.
TEST(OVSystemTunnel, DefaultsOfTheOptionalOperations) {
  asio::io_context io;
  FakePathMonitor monitors;
  auto tunnel = std::make_shared<MinimalTunnel>(monitors.factory());
  auto snapshot = testing::runAsync(io, [tunnel]() { return tunnel->trafficSnapshot(); });
  EXPECT_FALSE(snapshot.has_value());
  EXPECT_EQ(testing::runAsync(io, [tunnel]() { return tunnel->interruptionReason(); }),
            OVInterruption::blocked);
  // Spawns the call, drains the context until the task settles, and returns a description of its
  // error.
  auto describe = [&](auto call) {
    auto task = spawn(io.get_executor(), call);
    testing::drain(io);
    return testing::describeError(task.error());
  };
  EXPECT_EQ(describe([tunnel]() { return tunnel->waitForRecoveryNetwork(); }),
            "OVFailure.unavailable");
  EXPECT_EQ(describe([tunnel]() { return tunnel->qualificationInterruptTransport(); }),
            "OVFailure.unavailable");
}

// When the current path is already usable, the wait completes in one drain and leaves no monitor
// active.
TEST(OVSystemTunnel, TransitionWaitEndsAtTheFirstUsablePath) {
  asio::io_context io;
  FakePathMonitor monitors;
  auto tunnel = std::make_shared<MinimalTunnel>(monitors.factory());

  // Already usable: returns at once.
  monitors.setCurrent(FakePathMonitor::satisfied({Kind::wiredEthernet}));
  auto ready = spawn(io.get_executor(), [tunnel]() { return tunnel->waitForTransitionNetwork(); });
  testing::drain(io);
  EXPECT_TRUE(ready.done());
  EXPECT_EQ(testing::describeError(ready.error()), "none");
  EXPECT_EQ(monitors.labels().back(), "brenn.teskvpn.recovery-default-path");
  EXPECT_EQ(monitors.active(), 0);

  // Not usable yet: loopback-only or unsatisfied paths keep it waiting.
  monitors.setCurrent(FakePathMonitor::unsatisfied());
  // Starting from an unsatisfied path, an only-other path keeps it waiting, and the first cellular
  // path ends the wait without error.
  auto waiting =
      spawn(io.get_executor(), [tunnel]() { return tunnel->waitForTransitionNetwork(); });
  testing::drain(io);
  monitors.report(FakePathMonitor::satisfied({Kind::other}));
  testing::drain(io);
  EXPECT_FALSE(waiting.done());
  monitors.report(FakePathMonitor::satisfied({Kind::cellular}));
  testing::drain(io);
  EXPECT_EQ(testing::describeError(waiting.error()), "none");
  EXPECT_TRUE(waiting.done());
  EXPECT_EQ(monitors.active(), 0);
}

// Cancelling a running wait releases its monitor.
TEST(OVSystemTunnel, TransitionWaitEndsWithCancellation) {
  asio::io_context io;
  FakePathMonitor monitors;
  auto tunnel = std::make_shared<MinimalTunnel>(monitors.factory());
  monitors.setCurrent(FakePathMonitor::unsatisfied());
  auto waiting =
      spawn(io.get_executor(), [tunnel]() { return tunnel->waitForTransitionNetwork(); });
  testing::drain(io);
  EXPECT_EQ(monitors.active(), 1);
  waiting.cancel();
  testing::drain(io);
  EXPECT_EQ(testing::describeError(waiting.error()), "Cancellation");
  EXPECT_EQ(monitors.active(), 0);

  // Cancelled before it starts: no monitor at all.
  const int created = monitors.created();
  // The task is cancelled before any drain, so it ends with Cancellation without ever creating a
  // monitor.
  auto early = spawn(io.get_executor(), [tunnel]() { return tunnel->waitForTransitionNetwork(); });
  early.cancel();
  testing::drain(io);
  EXPECT_EQ(testing::describeError(early.error()), "Cancellation");
  EXPECT_EQ(monitors.created(), created);
}

}  // namespace
}  // namespace tesk
