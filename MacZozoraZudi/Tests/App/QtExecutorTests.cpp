// The GUI-thread executor: handlers on the GUI thread, I/O on the worker, orderly shutdown.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "App/QmlHarness.hpp"
#include "TeskCore/support/Cancellation.hpp"
#include "TeskCore/support/Clock.hpp"
#include "TeskCore/support/Task.hpp"
#include "TeskMac/app/QtRuntime.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::spinUntil;

TEST(QtExecutor, RunsHandlersOnTheGuiThreadInOrderAndNeverInline) {
  QtRuntime runtime;
  const auto gui = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<bool> offGui{false};
  asio::post(runtime.executor(), [&] {
    order.push_back(1);
    offGui = offGui || std::this_thread::get_id() != gui;
  });
  asio::post(runtime.executor(), [&] { order.push_back(2); });
  EXPECT_TRUE(order.empty()) << "a handler ran inside post()";
  // From the worker thread too.
  asio::post(runtime.worker(), [&] {
    asio::post(runtime.executor(), [&] {
      order.push_back(3);
      offGui = offGui || std::this_thread::get_id() != gui;
    });
  });
  ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(offGui);
}

TEST(QtExecutor, ACoroutineOnAWorkerTimerResumesAndEndsWhenCancelledOnTheGuiThread) {
  QtRuntime runtime;
  const auto gui = std::this_thread::get_id();
  std::vector<std::thread::id> resumedOn;
  bool cancelled = false;
  auto sleeper = [&]() -> Async<void> {
    co_await SystemClock::shared().sleep(0.02);
    resumedOn.push_back(std::this_thread::get_id());
    try {
      co_await SystemClock::shared().sleep(3600);
    } catch (const CancellationError&) {
      cancelled = true;
    }
    resumedOn.push_back(std::this_thread::get_id());
  };
  auto task = spawn(runtime.executor(), sleeper);
  ASSERT_TRUE(spinUntil([&] { return resumedOn.size() == 1; }));
  task.cancel();
  ASSERT_TRUE(spinUntil([&] { return task.done(); }));
  EXPECT_TRUE(cancelled);
  ASSERT_EQ(resumedOn.size(), 2u);
  EXPECT_EQ(resumedOn[0], gui);
  EXPECT_EQ(resumedOn[1], gui);
}

// The coroutine frames still queued or waiting at exit are destroyed by shutdown(), before the
// objects they use; AddressSanitizer reports a leak or a use after free otherwise.
TEST(QtExecutor, ShutdownDropsWaitingAndQueuedWorkBeforeItsObjects) {
  struct Resource {
    bool* destroyed;
    ~Resource() { *destroyed = true; }
  };
  bool waitingGone = false;
  bool queuedGone = false;
  bool lateGone = false;
  bool resumed = false;
  {
    QtRuntime runtime;
    const Executor executor = runtime.executor();
    auto waiting = std::make_shared<Resource>(Resource{&waitingGone});
    spawn(executor, [waiting, &resumed]() -> Async<void> {
      co_await SystemClock::shared().sleep(3600);
      resumed = true;
    });
    waiting.reset();
    testing::spinFor(30ms);  // the task starts and waits on the worker's timer
    asio::post(executor, [q = std::make_shared<Resource>(Resource{&queuedGone}), &resumed] {
      resumed = true;
    });
    runtime.shutdown();
    EXPECT_TRUE(waitingGone);
    EXPECT_TRUE(queuedGone);
    // Handlers queued after shutdown are destroyed unrun.
    asio::post(executor,
               [q = std::make_shared<Resource>(Resource{&lateGone}), &resumed] { resumed = true; });
    EXPECT_TRUE(lateGone);
  }
  testing::spinFor(20ms);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace tesk
