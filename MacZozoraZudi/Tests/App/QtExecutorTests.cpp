// The GUI-thread executor: handlers on the GUI thread, I/O on the worker, orderly shutdown.
#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "App/QmlHarness.hpp"
#include "TeskMac/app/QtRuntime.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Task.hpp"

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

// Exit: shutdown() drops the queued handlers at once; the objects are destroyed next, their
// sockets and timers while the io_context still exists; the frames still waiting on I/O go with
// the runtime. AddressSanitizer reports a leak or a use after free if any of this is out of order.
TEST(QtExecutor, ExitDropsQueuedWorkFirstThenObjectsThenWaitingFrames) {
  struct Resource {
    explicit Resource(bool* flag) : destroyed(flag) {}
    Resource(const Resource&) = delete;
    ~Resource() { *destroyed = true; }
    bool* destroyed;
  };
  bool waitingGone = false;
  bool queuedGone = false;
  bool lateGone = false;
  bool resumed = false;
  {
    QtRuntime runtime;
    const Executor executor = runtime.executor();
    // An object of the application holding an I/O object of the worker, with a read pending.
    struct Holder {
      asio::local::stream_protocol::socket socket;
      asio::local::stream_protocol::socket peer;
      explicit Holder(const Executor& executor) : socket(executor), peer(executor) {
        asio::local::connect_pair(socket, peer);
      }
    };
    auto holder = std::make_unique<Holder>(executor);
    auto reader = [&holder, &resumed]() -> Async<void> {
      char byte = 0;
      co_await holder->socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
      resumed = true;
    };
    spawn(executor, reader);
    auto waiting = std::make_shared<Resource>(&waitingGone);
    spawn(executor, [waiting, &resumed]() -> Async<void> {
      co_await SystemClock::shared().sleep(3600);
      resumed = true;
    });
    waiting.reset();
    testing::spinFor(30ms);  // both tasks start and wait on the worker
    asio::post(executor,
               [q = std::make_shared<Resource>(&queuedGone), &resumed] { resumed = true; });
    runtime.shutdown();
    EXPECT_FALSE(waitingGone);
    EXPECT_TRUE(queuedGone);
    // Handlers queued after shutdown are destroyed unrun.
    asio::post(executor, [q = std::make_shared<Resource>(&lateGone), &resumed] { resumed = true; });
    EXPECT_TRUE(lateGone);
    holder.reset();  // the application's objects go before the runtime
    EXPECT_FALSE(waitingGone);
  }
  EXPECT_TRUE(waitingGone);
  testing::spinFor(20ms);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace tesk
