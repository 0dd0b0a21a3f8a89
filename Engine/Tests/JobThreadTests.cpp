#include "ovpn/JobThread.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ovpn {
namespace {

using namespace std::chrono_literals;

// Posts `n` jobs that record their thread and order; returns when all have run.
void runBatch(JobThread& jobs, int n, std::vector<int>& order, std::set<std::thread::id>& threads,
              std::mutex& m) {
  std::promise<void> last;
  auto done = last.get_future();
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(jobs.post([&, i, isLast = i == n - 1] {
      std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lock(m);
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      }
      if (isLast) last.set_value();
    }));
  }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(JobThread, RunsJobsInOrderOffTheCallersThreadAndAgainAfterItsThreadEnded) {
  JobThread jobs;
  std::mutex m;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  runBatch(jobs, 5, order, threads, m);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Later batches come after the thread may have ended for want of jobs: each still runs, in
  // order, and never on the posting thread.
  for (int batch = 0; batch < 20; ++batch) {
    order.clear();
    if (batch % 2) std::this_thread::sleep_for(5ms);  // let the thread end first
    runBatch(jobs, 3, order, threads, m);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  }
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A job never keeps another thread waiting for the CPU: each one runs at idle priority, also
// on a thread started after the last one ended, while the posting thread keeps its own.
TEST(JobThread, JobsRunAtIdlePriority) {
  JobThread jobs;
  for (int round = 0; round < 2; ++round) {
    std::promise<int> policy;
    auto seen = policy.get_future();
    ASSERT_TRUE(jobs.post([&policy] { policy.set_value(sched_getscheduler(0)); }));
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(seen.get(), SCHED_IDLE) << "round " << round;
    std::this_thread::sleep_for(5ms);  // let the thread end before the next round
  }
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

TEST(JobThread, DestructionFinishesTheRunningJobAndDropsTheRest) {
  auto held = std::make_shared<int>(0);
  std::promise<void> started;
  auto running = started.get_future();
  bool finished = false;
  bool secondRan = false;
  {
    JobThread jobs;
    ASSERT_TRUE(jobs.post([&] {
      started.set_value();
      std::this_thread::sleep_for(300ms);  // the destructor comes meanwhile
      finished = true;
    }));
    ASSERT_TRUE(jobs.post([&secondRan, held] { secondRan = true; }));
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(secondRan);
  EXPECT_EQ(held.use_count(), 1);  // the dropped job's captures were released
}

}  // namespace
}  // namespace ovpn
