// A change of network path while the tunnel starts or runs.

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <vector>

#include "PacketTunnelProviderFixture.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskSupport/OneShot.hpp"
#include "Testing/AsyncTesting.hpp"

namespace tesk::testing {
namespace {

// An engine whose run ends only when the test ends it, from the test's thread: the run's end is
// then queued on the provider's executor exactly where the test puts it. A stop ends it as
// stopped, as the real engine's does, unless the test ended it first.
struct HeldEngine : OVEngineDriver {
  Async<void> run(OVMaterial, std::shared_ptr<OVEngineHost>) override {
    running = true;
    co_await end.wait();
  }
  void stop() override { end.fail(std::make_exception_ptr(CancellationError())); }
  OneShot<bool> end;
  std::atomic<bool> running{false};
};

TEST_F(PacketTunnelProviderTest, APathChangeWhileConnectingEndsTheStartWith3001) {
  std::atomic<bool> establishing{false};
  script_ = [&](Session& s) {
    establishing = true;
    s.waitForStop();
  };
  auto p = provider();
  auto task = spawn(io_.get_executor(), p->startTunnel(options()));
  ASSERT_TRUE(runUntil([&] { return establishing.load() && paths_.active() == 1; }));
  paths_.report(
      testing::FakePathMonitor::satisfied({InterfaceKind::wiredEthernet, InterfaceKind::wifi}));
  ASSERT_TRUE(runUntil([&] { return task.done(); }));
  try {
    std::rethrow_exception(task.error());
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), 3001);
    EXPECT_EQ(error.attemptID(), attempt);
  }
  EXPECT_EQ(host_->reasserting, std::vector<bool>{true});
}

// A path change while connecting, after the settings went in: the path-change stop ends the
// tunnel, and so does the start. Whether the stop's cleanup works decides what is held after.
TEST_F(PacketTunnelProviderTest, APathChangeStopReleasesTheRuntimeUnlessItNeedsCleanup) {
  struct Case {
    const char* name;
    int failedRemovals;
    std::optional<PlatformError> cancel;  // none: the failed start alone reports the end
    PlatformError startError;             // code only
    bool held;
  };
  const Case cases[] = {
      {"cleanup works", 0, std::nullopt, PlatformError("TeskVPN.OVProvider", 3001), false},
      {"cleanup fails", 1, PlatformError("TeskVPNMacPacketTunnel.OVFailure", 10),
       PlatformError("TeskVPN.OVProvider", 200), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->cancels.clear();
    host_->reasserting.clear();
    paths_.setCurrent(testing::FakePathMonitor::satisfied({InterfaceKind::wiredEthernet}));
    std::atomic<bool> established{false};
    script_ = [&](Session& s) {
      s.event(OVEngineEvent::connecting);
      if (s.establish(validPlan) < 0) return;
      established = true;
      s.waitForStop();
    };
    auto p = provider();
    std::weak_ptr<PacketTunnelProvider> weak = p;
    auto task = spawn(io_.get_executor(), p->startTunnel(options()));
    ASSERT_TRUE(runUntil([&] { return established.load() && paths_.active() == 1; }));
    ASSERT_TRUE(network_.appliedSettings());
    network_.failures = c.failedRemovals;
    paths_.report(
        testing::FakePathMonitor::satisfied({InterfaceKind::wiredEthernet, InterfaceKind::wifi}));
    ASSERT_TRUE(runUntil([&] { return task.done() && (!c.cancel || !host_->cancels.empty()); }));
    testing::drain(io_);
    try {
      std::rethrow_exception(task.error());
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.code(), c.startError.code());
      EXPECT_EQ(error.domain(), c.startError.domain());
    }
    if (c.cancel) {
      ASSERT_EQ(host_->cancels.size(), 1u);
      EXPECT_EQ(host_->cancels.front(), c.cancel);
      EXPECT_EQ(host_->reasserting, (std::vector<bool>{true, false}));
    } else {
      EXPECT_TRUE(host_->cancels.empty());
    }
    EXPECT_EQ(p->holdsRuntime(), c.held);
    if (c.held) {
      // Blocked: every start is refused until a system stop has finished the cleanup.
      EXPECT_EQ(start(p), PlatformError("TeskVPNMacPacketTunnel.OVFailure", 8));
      EXPECT_TRUE(network_.appliedSettings());
    }
    testing::runAsync(io_, p->stopTunnel(TunnelStopReason::providerFailed));
    EXPECT_FALSE(p->holdsRuntime());
    EXPECT_FALSE(network_.appliedSettings());
    // Nothing the stop left behind keeps the provider alive.
    task = {};
    p.reset();
    testing::drain(io_);
    EXPECT_TRUE(weak.expired());
  }
}

// The path change and the engine's own failure are queued together, the path change first: the
// order in which the path-change stop could find the run already over and report before the
// start does. It cannot: the stop begins at once, inside the update, and waits for the run's
// end, which resumes the start first. The start ends once, with 3001 (the path, not the engine's
// code), and releases the runtime; the stop then finds it gone and reports nothing more.
TEST_F(PacketTunnelProviderTest, APathChangeAheadOfTheEnginesFailureEndsTheStartAloneWith3001) {
  auto engine = std::make_shared<HeldEngine>();
  auto deps = dependencies();
  deps.makeEngine = [engine] { return PacketTunnelProvider::Engine{engine, {}, {}, {}}; };
  auto p = PacketTunnelProvider::make(TunnelProviderContext{configuration_, host_}, deps);
  std::weak_ptr<PacketTunnelProvider> weak = p;
  auto task = spawn(io_.get_executor(), p->startTunnel(options()));
  ASSERT_TRUE(runUntil([&] { return engine->running.load() && paths_.active() == 1; }));
  testing::drain(io_);

  // Both are queued before either runs.
  paths_.report(
      testing::FakePathMonitor::satisfied({InterfaceKind::wiredEthernet, InterfaceKind::wifi}));
  engine->end.fail(std::make_exception_ptr(OVFailure::nativeEngine(5)));
  ASSERT_TRUE(runUntil([&] { return task.done(); }));
  testing::drain(io_);

  ASSERT_TRUE(task.error());
  try {
    std::rethrow_exception(task.error());
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), 3001);
    EXPECT_EQ(error.domain(), "TeskVPN.OVProvider");
    EXPECT_EQ(error.attemptID(), attempt);
  }
  EXPECT_TRUE(host_->cancels.empty());
  EXPECT_FALSE(p->holdsRuntime());
  // Nothing the path-change stop left behind keeps the provider alive.
  task = {};
  p.reset();
  testing::drain(io_);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tesk::testing
