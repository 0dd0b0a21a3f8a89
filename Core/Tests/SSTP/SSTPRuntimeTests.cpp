/*
 * Drives SSTPRuntime in virtual time with a fake session, system and bridge that all append named
 * steps to one shared log, so tests check call order along with states and termination codes.
 * FakeSession's run parks on a one-shot until the test ends it, or until cancel ends it with a
 * closed error. configure plays the session reporting its IPCP configuration; the expected log
 * shows the runtime then applying settings, creating a bridge, activating the data path and
 * starting the bridge. Tests cover stop ordering, the code each ending leaves, cleanup failures,
 * concurrent stops, path changes and bridge failures.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TeskCore/sstp/SSTPRuntime.hpp"
#include "TeskCore/sstp/SSTPSessionError.hpp"
#include "TeskCore/sstp/SSTPTLSError.hpp"
#include "TeskSupport/OneShot.hpp"
#include "TeskSupport/PlatformError.hpp"
#include "Testing/VirtualTimeHarness.hpp"

namespace tesk {
namespace {

using State = SSTPRuntime::State;
using Log = std::vector<std::string>;

const SSTPIPCP::Configuration kConfiguration{"10.0.0.2", "10.0.0.1", {"10.0.0.1"}};

// A session the test drives: run() waits until the test ends it or calls back through it.
class FakeSession final : public SSTPRuntimeSession {
 public:
  explicit FakeSession(Log& log) : log_(log) {}
  // A fixed 1400, which then appears in the apply and bridge log lines.
  Async<int> negotiatedMTU() override { co_return 1400; }
  Async<void> run(CredentialsProvider credentials, OnConfiguration onConfiguration,
                  OnIPv4 onIPv4) override {
    log_.push_back("run");
    credentials_ = credentials;
    onConfiguration_ = onConfiguration;
    onIPv4_ = onIPv4;
    // A null error ends run normally; any other error is rethrown to the runtime.
    const std::exception_ptr error = co_await end_.wait();
    if (error) std::rethrow_exception(error);
  }
  Async<void> cancel() override {
    log_.push_back("cancel");
    // Cancelling ends run with SSTPSessionError closed, just as a test-driven end would.
    end(std::make_exception_ptr(SSTPSessionError(SSTPSessionError::closed)));
    co_return;
  }
  Async<void> activateDataPath() override {
    log_.push_back("activate");
    co_return;
  }
  Async<void> sendIPv4(sstp::Bytes) override { co_return; }

  // Reports a configuration as the real session would: its failure ends the run.
  Async<void> configure() {
    std::exception_ptr failure;
    try {
      // onConfiguration_ is set only once run has been called, so configure must be spawned after
      // startTask has drained the context.
      co_await onConfiguration_(kConfiguration);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) end(failure);
  }
  void end(std::exception_ptr error) { end_.resume(error); }

 private:
  Log& log_;
  OneShot<std::exception_ptr> end_;
  CredentialsProvider credentials_;
  OnConfiguration onConfiguration_;
  OnIPv4 onIPv4_;
};

class FakeSystem final : public SSTPRuntimeSystem {
 public:
  explicit FakeSystem(Log& log) : log_(log) {}
  Async<void> apply(const SSTPIPCP::Configuration&, const std::string& server, int mtu) override {
    log_.push_back("apply " + server + " " + std::to_string(mtu));
    if (failApply) throw PlatformError("test", 9);
    co_return;
  }
  Async<void> clear() override {
    log_.push_back("clear");
    // The failure fires once and then resets, so the next clear succeeds.
    if (failClear) {
      failClear = false;
      throw PlatformError("test", -42);
    }
    co_return;
  }
  bool failApply = false;
  bool failClear = false;

 private:
  Log& log_;
};

class FakeBridge final : public SSTPRuntimeBridge {
 public:
  explicit FakeBridge(Log& log) : log_(log) {}
  void start() override { log_.push_back("bridge start"); }
  void stop() override { log_.push_back("bridge stop"); }
  Async<void> stopAndWait() override {
    log_.push_back("bridge stopAndWait");
    co_return;
  }
  void deliver(const sstp::Bytes&) override {}

 private:
  Log& log_;
};

class SSTPRuntimeTest : public ::testing::Test, protected testing::VirtualTimeHarness {
 protected:
  SSTPRuntimeTest() {
    session = std::make_shared<FakeSession>(log);
    system = std::make_shared<FakeSystem>(log);
    runtime = SSTPRuntime::make(io.get_executor(), session, system, "192.0.2.7",
                                [this](const SSTPIPCP::Configuration& c, int mtu) {
                                  log.push_back("bridge " + c.address + " " + std::to_string(mtu));
                                  return std::make_shared<FakeBridge>(log);
                                });
    runtime->onStateChange = [this](State s) { states.push_back(s); };
  }

  // Draining lets start reach the session's run, which stores the callbacks before the test goes
  // on.
  TaskHandle<void> startTask() {
    auto task = spawn(io.get_executor(), runtime->start([]() -> Async<SSTPPPCredentials> {
      co_return SSTPPPCredentials("u", "p");
    }));
    testing::drain(io);
    return task;
  }

  // start finishes only once connected, which requires configure to run.
  void connect() {
    started = startTask();
    auto configure = spawn(io.get_executor(), session->configure());
    runUntil([&] { return started.done(); });
    ASSERT_EQ(outcomeOf(started), "ok");
    ASSERT_EQ(runtime->state(), State::connected);
  }

  // stop yields false when clearing the settings failed, as the cleanup tests show.
  bool stopResult() {
    auto task = spawn(io.get_executor(), runtime->stop());
    finish(task);
    return valueOf(task);
  }

  Log log;
  std::vector<State> states;
  std::shared_ptr<FakeSession> session;
  std::shared_ptr<FakeSystem> system;
  std::shared_ptr<SSTPRuntime> runtime;
  TaskHandle<void> started;
};

TEST_F(SSTPRuntimeTest, StartReturnsOnceConnectedAndStopRunsInOrder) {
  connect();
  EXPECT_EQ(log, (Log{"run", "apply 192.0.2.7 1400", "bridge 10.0.0.2 1400", "activate",
                      "bridge start"}));
  log.clear();
  EXPECT_TRUE(stopResult());
  // The bridge is stopped before the session is cancelled, then awaited, and the settings are
  // cleared last.
  EXPECT_EQ(log, (Log{"bridge stop", "cancel", "bridge stopAndWait", "clear"}));
  // 201 is the code left by an owner's stop.
  EXPECT_EQ(runtime->terminationCode(), 201);
  EXPECT_EQ(states, (std::vector<State>{State::starting, State::connected, State::stopping,
                                        State::stopped}));
  // Once stopped, a stop returns at once and a start is refused.
  EXPECT_TRUE(stopResult());
  auto again = startTask();
  finish(again);
  EXPECT_EQ(outcomeOf(again), "other: SSTPSessionError.closed");
}

TEST_F(SSTPRuntimeTest, SessionEndingsLeaveTheirCode) {
  // Ends while starting: start fails with the session's error.
  started = startTask();
  session->end(std::make_exception_ptr(SSTPTLSError(SSTPTLSError::timeout)));
  finish(started);
  EXPECT_EQ(outcomeOf(started), "other: SSTPTLSError.timeout");
  // A TLS timeout while starting leaves 243, and nothing is cleared because no settings were
  // applied.
  EXPECT_EQ(runtime->terminationCode(), 243);
  EXPECT_EQ(runtime->state(), State::stopped);
  EXPECT_EQ(std::count(log.begin(), log.end(), "clear"), 0);
}

TEST_F(SSTPRuntimeTest, NormalEndWhileConnectedIs212) {
  connect();
  // A null error is a normal session end, which gives 212.
  session->end(nullptr);
  runUntil([&] { return runtime->state() == State::stopped; });
  EXPECT_EQ(runtime->terminationCode(), 212);
  EXPECT_EQ(log.back(), "clear");
}

TEST_F(SSTPRuntimeTest, FailedApplyIs280AndStillClears) {
  system->failApply = true;
  started = startTask();
  auto configure = spawn(io.get_executor(), session->configure());
  // A failed apply fails start with the platform error, leaves 280 and still runs clear.
  finish(started);
  EXPECT_EQ(outcomeOf(started), "PlatformError(test 9)");
  EXPECT_EQ(runtime->terminationCode(), 280);
  EXPECT_EQ(log.back(), "clear");
  EXPECT_EQ(runtime->state(), State::stopped);
}

TEST_F(SSTPRuntimeTest, FailedClearNeedsCleanupThenASecondStop) {
  connect();
  system->failClear = true;
  // The first stop fails at clear and leaves cleanupRequired with code -42; a second stop clears
  // again and succeeds.
  EXPECT_FALSE(stopResult());
  EXPECT_EQ(runtime->state(), State::cleanupRequired);
  EXPECT_EQ(runtime->cleanupErrorCode(), -42);
  EXPECT_TRUE(stopResult());
  EXPECT_EQ(runtime->state(), State::stopped);
  EXPECT_EQ(std::count(log.begin(), log.end(), "clear"), 2);
}

TEST_F(SSTPRuntimeTest, OwnerStopWhileStartingBeforeSettings) {
  started = startTask();
  // Stopping before any configuration fails start with Cancellation and leaves 201 with no clear.
  EXPECT_TRUE(stopResult());
  finish(started);
  EXPECT_EQ(outcomeOf(started), "Cancellation");
  EXPECT_EQ(runtime->terminationCode(), 201);
  EXPECT_EQ(std::count(log.begin(), log.end(), "clear"), 0);
  EXPECT_EQ(runtime->state(), State::stopped);
}

TEST_F(SSTPRuntimeTest, ConcurrentStopsShareOneResult) {
  connect();
  system->failClear = true;
  // Two overlapping stops share one attempt: both report the failed clear, and clear runs once.
  auto first = spawn(io.get_executor(), runtime->stop());
  auto second = spawn(io.get_executor(), runtime->stop());
  finish(first);
  finish(second);
  EXPECT_FALSE(valueOf(first));
  EXPECT_FALSE(valueOf(second));
  EXPECT_EQ(std::count(log.begin(), log.end(), "clear"), 1);
}

TEST_F(SSTPRuntimeTest, CancelledCallerFailsOnlyAfterTheStop) {
  started = startTask();
  // Cancelling the start task stops the runtime with 201, and the task completes only after that
  // stop.
  started.cancel();
  runUntil([&] { return started.done(); });
  EXPECT_EQ(outcomeOf(started), "Cancellation");
  EXPECT_EQ(runtime->state(), State::stopped);
  EXPECT_EQ(runtime->terminationCode(), 201);
}

TEST_F(SSTPRuntimeTest, PathChangesAndBridgeFailures) {
  using I = OVNetworkChangePolicy::Interface;
  // Ignored while idle.
  auto idle = spawn(io.get_executor(), runtime->observePath(false, {}));
  finish(idle);
  EXPECT_EQ(runtime->state(), State::idle);
  connect();
  // The first observation while connected sets the baseline; a later change from wired to wifi
  // stops the runtime with 220.
  auto baseline = spawn(io.get_executor(), runtime->observePath(true, {I::wired}));
  finish(baseline);
  EXPECT_EQ(runtime->state(), State::connected);
  auto change = spawn(io.get_executor(), runtime->observePath(true, {I::wifi}));
  finish(change);
  EXPECT_EQ(runtime->terminationCode(), 220);
  EXPECT_EQ(runtime->state(), State::stopped);

  // Each code passed to bridgeFailed becomes the termination code; every round gets a fresh
  // session and runtime but shares the system.
  for (int code : {231, 232, 234, 241}) {
    SCOPED_TRACE(code);
    log.clear();
    session = std::make_shared<FakeSession>(log);
    runtime = SSTPRuntime::make(
        io.get_executor(), session, system, "192.0.2.7",
        [this](const SSTPIPCP::Configuration&, int) { return std::make_shared<FakeBridge>(log); });
    connect();
    auto failed = spawn(io.get_executor(), runtime->bridgeFailed(code));
    runUntil([&] { return runtime->state() == State::stopped; });
    EXPECT_EQ(runtime->terminationCode(), code);
  }
  // The session's end reaching the runtime before the bridge's report: the bridge's code wins.
  session = std::make_shared<FakeSession>(log);
  runtime = SSTPRuntime::make(
      io.get_executor(), session, system, "192.0.2.7",
      [this](const SSTPIPCP::Configuration&, int) { return std::make_shared<FakeBridge>(log); });
  connect();
  session->end(std::make_exception_ptr(SSTPTLSError(SSTPTLSError::closed)));
  testing::drain(io);
  auto late = spawn(io.get_executor(), runtime->bridgeFailed(232));
  // Waits for `late` as well, so bridgeFailed arrives after the runtime has already begun stopping
  // on the session's end.
  runUntil([&] { return late.done() && runtime->state() == State::stopped; });
  EXPECT_EQ(runtime->terminationCode(), 232);
}

}  // namespace
}  // namespace tesk
