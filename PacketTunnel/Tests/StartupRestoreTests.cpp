// The start-up restore off the service's loop: starts refused at once while it runs, a failed one
// retried by the next start, and no wait on the loop's thread.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TeskPacketTunnel/host/StartupRestore.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;

// A restore whose runs the test holds: each run waits until the test lets it go, then gives the
// outcome the test set for it.
class HeldRestore {
 public:
  StartupRestore::Restore restore() {
    return [this]() -> std::optional<PlatformError> {
      std::unique_lock lock(mutex_);
      const int mine = ++began_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ >= mine; });
      return failing_ ? std::optional(PlatformError("TeskVPN.OVProvider", 5102)) : std::nullopt;
    };
  }
  // Waits (10 s at most) until the `n`th run has begun.
  bool began(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return began_ >= n; });
  }
  int runs() {
    std::lock_guard lock(mutex_);
    return began_;
  }
  // Lets the first `n` runs end, failing or not.
  void release(int n, bool failing) {
    std::lock_guard lock(mutex_);
    released_ = n;
    failing_ = failing;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int began_ = 0;
  int released_ = 0;
  bool failing_ = false;
};

// The restore over an io_context on a thread of its own, as the service's loop.
class StartupRestoreTest : public ::testing::Test {
 protected:
  StartupRestoreTest() : work_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StartupRestoreTest() override {
    held_.release(1000, false);
    if (undo_) undo_->waitUntilIdle();
    std::promise<void> dropped;
    asio::post(io_, [&] {
      undo_.reset();
      dropped.set_value();
    });
    dropped.get_future().wait();
    work_.reset();
    thread_.join();
  }

  template <class F>
  auto onLoop(F fn) {
    std::packaged_task<decltype(fn())()> task(fn);
    auto future = task.get_future();
    asio::post(io_, [&task] { task(); });
    return future.get();
  }
  // The start's check on the loop: none, or the refusal's code.
  std::optional<std::int64_t> check() {
    return onLoop([this]() -> std::optional<std::int64_t> {
      const auto refusal = undo_->check();
      if (!refusal) return std::nullopt;
      return refusal->code();
    });
  }
  // Runs prepare() on the loop; the future is ready when it has returned.
  std::future<void> prepare(std::chrono::milliseconds patience) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(io_, [this, done, patience] {
      spawn(io_.get_executor(), [this, done, patience]() -> Async<void> {
        co_await undo_->prepare(patience);
        done->set_value();
      });
    });
    return future;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  HeldRestore held_;
  std::shared_ptr<StartupRestore> undo_;
};

// While a run is under way a start is refused at once (5103) and its preparation waits for
// nothing: the loop answers meanwhile. Once the run has undone everything, starts go on.
TEST_F(StartupRestoreTest, ARunUnderWayRefusesStartsAtOnceAndHoldsNoLoop) {
  undo_ = StartupRestore::make(io_.get_executor(), held_.restore());
  undo_->begin();
  ASSERT_TRUE(held_.began(1));
  {
    // The refused start logs its own line (TunnelHost); the check adds none.
    std::vector<std::string> lines;
    const LogCaptureSink capture([&](const LogLine& line) { lines.push_back(line.message); });
    EXPECT_EQ(check(), std::optional<std::int64_t>(5103));
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
  // A patience the test would notice: the preparation returns without waiting for the run.
  auto prepared = prepare(3600s);
  EXPECT_EQ(prepared.wait_for(30s), std::future_status::ready)
      << "a start waited for the run under way";
  EXPECT_EQ(check(), std::optional<std::int64_t>(5103));
  EXPECT_EQ(held_.runs(), 1);
  held_.release(1, false);
  undo_->waitUntilIdle();
  EXPECT_EQ(check(), std::nullopt);
}

// A failed run refuses starts with its own error; the next start's preparation retries it and
// waits for it (here, until it ends: the patience is long), so that start goes on once the
// cause has gone. A retry that still fails refuses again with its error.
TEST_F(StartupRestoreTest, AFailedRunIsRetriedByTheNextStart) {
  undo_ = StartupRestore::make(io_.get_executor(), held_.restore());
  undo_->begin();
  held_.release(1, true);
  undo_->waitAhead(3600s);
  EXPECT_EQ(check(), std::optional<std::int64_t>(5102));
  EXPECT_EQ(check(), std::optional<std::int64_t>(5102));
  EXPECT_EQ(held_.runs(), 1) << "a check alone ran the restore";

  auto prepared = prepare(3600s);
  ASSERT_TRUE(held_.began(2));
  EXPECT_EQ(prepared.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(check(), std::optional<std::int64_t>(5103)) << "a start went ahead of the retry";
  held_.release(2, true);
  ASSERT_EQ(prepared.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(check(), std::optional<std::int64_t>(5102));

  prepared = prepare(3600s);
  ASSERT_TRUE(held_.began(3));
  held_.release(3, false);
  ASSERT_EQ(prepared.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(check(), std::nullopt);
  prepared = prepare(3600s);  // nothing left to retry
  ASSERT_EQ(prepared.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(held_.runs(), 3);
}

// A retry that hangs holds its start for the patience at most: the start is then refused as not
// restored while the retry goes on, and the next start neither waits nor runs a second one.
TEST_F(StartupRestoreTest, ARetryThatHangsRefusesAfterThePatience) {
  undo_ = StartupRestore::make(io_.get_executor(), held_.restore());
  undo_->begin();
  held_.release(1, true);
  undo_->waitAhead(3600s);
  auto prepared = prepare(10ms);
  ASSERT_TRUE(held_.began(2));
  ASSERT_EQ(prepared.wait_for(30s), std::future_status::ready) << "the patience did not end";
  EXPECT_EQ(check(), std::optional<std::int64_t>(5103));
  prepared = prepare(3600s);
  EXPECT_EQ(prepared.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(held_.runs(), 2);
  held_.release(2, false);
  undo_->waitUntilIdle();
  EXPECT_EQ(check(), std::nullopt);
}

// No thread for a run (the unit's TasksMax reached): starts are refused as not restored, and the
// next start tries again.
TEST_F(StartupRestoreTest, ARunWithoutAThreadRefusesUntilOneStarts) {
  int refused = 1;
  undo_ = StartupRestore::make(
      io_.get_executor(), held_.restore(), [&refused](std::function<void()> work) {
        if (refused-- > 0) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        std::thread(std::move(work)).detach();
      });
  undo_->begin();
  EXPECT_EQ(check(), std::optional<std::int64_t>(5103));
  EXPECT_EQ(held_.runs(), 0);
  held_.release(1, false);
  auto prepared = prepare(3600s);
  ASSERT_EQ(prepared.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(held_.runs(), 1);
  EXPECT_EQ(check(), std::nullopt);
}

}  // namespace
}  // namespace tesk
