#include "ovpn/JobThread.hpp"

#include "Testing/Patience.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ovpn {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;

// Counts the threads that ended (JobThread's thread-ended hook) and lets a test wait for a count.
// With `hold` set, an ending thread waits in the hook until released.
struct EndedThreads {
  std::mutex m;
  std::condition_variable changed;
  int started = 0;  // threads that ran a job (countStart)
  int ended = 0;
  int waitingInHook = 0;
  bool hold = false;

  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(m);
      ++waitingInHook;
      changed.notify_all();
      changed.wait(lock, [this] { return !hold; });
      --waitingInHook;
      ++ended;
      changed.notify_all();
    };
  }
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, kPatience, done);
  }
  bool waitEnded(int n) {
    return waitFor([&] { return ended >= n; });
  }
  // Called from every job: counts the thread it runs on once.
  void countStart() {
    thread_local bool counted = false;
    if (counted) return;
    counted = true;
    std::lock_guard lock(m);
    ++started;
  }
  void release() {
    std::lock_guard lock(m);
    hold = false;
    changed.notify_all();
  }
};

// Posts `n` jobs that record their thread and order; returns when all have run. The first job
// waits until all are posted, so the rest are queued behind it however the threads are scheduled.
void runBatch(JobThread& jobs, int n, std::vector<int>& order, std::set<std::thread::id>& threads,
              std::mutex& m, EndedThreads& ended) {
  // Both outlive a test that gave up.
  auto gate = std::make_shared<std::promise<void>>();
  auto allPosted = gate->get_future().share();
  auto last = std::make_shared<std::promise<void>>();
  auto done = last->get_future();
  bool posted = true;
  for (int i = 0; i < n; ++i) {
    posted = jobs.post([&, i, allPosted, last, isLast = i == n - 1] {
      if (i == 0) allPosted.wait();
      ended.countStart();
      {
        std::lock_guard lock(m);
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      }
      if (isLast) last->set_value();
    }) && posted;
  }
  gate->set_value();
  ASSERT_TRUE(posted);
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready)
      << "the batch's last job did not run within " << kPatience.count() << " s";
}

TEST(JobThread, RunsJobsInOrderOffTheCallersThreadAndAgainAfterItsThreadEnded) {
  EndedThreads ended;
  std::mutex m;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  JobThread jobs(ended.hook());  // its jobs, which the destructor finishes, use the above
  ASSERT_NO_FATAL_FAILURE(runBatch(jobs, 5, order, threads, m, ended));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Odd batches come after the thread ended for want of jobs (a new thread takes them), even ones
  // right after the last job ran (the thread may be taking, ending or gone): each still runs, in
  // order, and never on the posting thread.
  int restarts = 0;
  for (int batch = 0; batch < 20; ++batch) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    order.clear();
    if (batch % 2) {
      ASSERT_TRUE(ended.waitFor([&] { return ended.ended == ended.started; }))
          << "the thread did not end within " << kPatience.count() << " s of its last job";
      ++restarts;
    }
    ASSERT_NO_FATAL_FAILURE(runBatch(jobs, 3, order, threads, m, ended));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  }
  EXPECT_EQ(restarts, 10);
  std::lock_guard lock(ended.m);
  EXPECT_GE(ended.started, 11);  // each batch after an end ran on a thread of its own
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A job whose work the test holds: the work notes the policy it began at, waits until it is let
// go (or runs `hold` instead, when given), and notes the policy it ended at. What it shares with
// the test outlives both, and going away lets the work go, so a test that gave up neither leaves
// the job waiting nor the job writing to what the test has left.
class HeldJob {
 public:
  HeldJob() = default;
  HeldJob(const HeldJob&) = delete;
  HeldJob& operator=(const HeldJob&) = delete;
  ~HeldJob() { letGo(); }

  bool post(JobThread& jobs, std::function<void()> hold = {}, std::function<void()> then = {}) {
    auto work = [s = state_, hold = std::move(hold)] {
      {
        std::lock_guard lock(s->m);
        s->tid = gettid();
        s->beganAt = sched_getscheduler(0);
        s->changed.notify_all();
      }
      if (hold) {
        hold();
      } else {
        std::unique_lock lock(s->m);
        s->changed.wait(lock, [&] { return s->open; });
      }
      std::lock_guard lock(s->m);
      s->endedAt = sched_getscheduler(0);
      s->changed.notify_all();
    };
    return jobs.post(std::move(work), std::move(then));
  }

  // The job's thread, once policyBeforeItsWork() has seen the work begin; 0 before.
  pid_t tid() const { return tid_; }

  // The policy the job's thread ran its work at; -1 when the work did not begin within the
  // patience.
  int policyBeforeItsWork() {
    std::unique_lock lock(state_->m);
    if (!state_->changed.wait_for(lock, kPatience, [&] { return state_->beganAt.has_value(); }))
      return -1;
    tid_ = state_->tid;
    return *state_->beganAt;
  }

  // The policy the work ended at; -1 when it did not end within the patience.
  int policyAtItsEnd() {
    std::unique_lock lock(state_->m);
    if (!state_->changed.wait_for(lock, kPatience, [&] { return state_->endedAt.has_value(); }))
      return -1;
    return *state_->endedAt;
  }

  void letGo() {
    std::lock_guard lock(state_->m);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable changed;
    pid_t tid = 0;
    std::optional<int> beganAt;
    std::optional<int> endedAt;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  pid_t tid_ = 0;
};

// A job's work runs at batch priority, also on a thread started after the last one ended, while
// the posting thread keeps its own.
TEST(JobThread, JobsRunAtBatchPriority) {
  EndedThreads ended;
  JobThread jobs(ended.hook());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HeldJob held;
    ASSERT_TRUE(held.post(jobs));
    EXPECT_EQ(held.policyBeforeItsWork(), SCHED_BATCH);
    held.letGo();
    // The next round starts a new thread.
    ASSERT_TRUE(ended.waitEnded(round + 1)) << "the thread did not end";
  }
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

// A job someone waits for (hurry(), or the destructor that joins it) ends at the usual priority,
// and the thread started afterwards is at batch priority again. None of it needs a privilege: the
// tunnel service has neither CAP_SYS_NICE nor a nice limit, and CI runs these tests with its
// credentials too.
TEST(JobThread, AJobThatIsWaitedForRunsOnAtTheUsualPriority) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "hurried");
    EndedThreads ended;
    auto jobs = std::make_unique<JobThread>(ended.hook());
    HeldJob held;
    // Destroyed, the job holds itself until posting fails, which is once the destructor has
    // begun, after it raised this thread.
    JobThread* self = jobs.get();
    auto untilDestroyed = [self] {
      while (self->post([] {})) std::this_thread::yield();
    };
    ASSERT_TRUE(held.post(*jobs, destroy ? std::function<void()>(untilDestroyed) : nullptr));
    EXPECT_EQ(held.policyBeforeItsWork(), SCHED_BATCH);
    if (destroy) {
      jobs.reset();
    } else {
      jobs->hurry();
      EXPECT_EQ(sched_getscheduler(held.tid()), SCHED_OTHER)
          << "hurry() left the job at batch priority";
      held.letGo();
    }
    EXPECT_EQ(held.policyAtItsEnd(), SCHED_OTHER) << "the job went on at batch priority";
    if (destroy) continue;
    // The next thread is at batch priority again.
    ASSERT_TRUE(ended.waitEnded(1)) << "the thread did not end";
    HeldJob next;
    ASSERT_TRUE(next.post(*jobs));
    EXPECT_EQ(next.policyBeforeItsWork(), SCHED_BATCH);
  }
}

// Only a job's own work runs at batch priority. What it hands back to others (`then`, which posts
// to the session's loop and takes that loop's lock) and the thread's own use of the queue's lock,
// up to its end, run at the usual priority.
TEST(JobThread, OnlyTheJobsOwnWorkRunsAtBatchPriority) {
  auto endedAt = std::make_shared<std::promise<int>>();
  auto seenEnded = endedAt->get_future();
  auto then = std::make_shared<std::promise<int>>();
  auto seenThen = then->get_future();
  JobThread jobs([endedAt] { endedAt->set_value(sched_getscheduler(0)); });
  HeldJob held;
  ASSERT_TRUE(held.post(jobs, {}, [then] { then->set_value(sched_getscheduler(0)); }));
  EXPECT_EQ(held.policyBeforeItsWork(), SCHED_BATCH);
  held.letGo();
  ASSERT_EQ(seenThen.wait_for(kPatience), std::future_status::ready) << "the job did not end";
  EXPECT_EQ(seenThen.get(), SCHED_OTHER) << "what the job handed back ran at the work's priority";
  ASSERT_EQ(seenEnded.wait_for(kPatience), std::future_status::ready) << "the thread did not end";
  EXPECT_EQ(seenEnded.get(), SCHED_OTHER)
      << "the thread took the queue's lock at the work's priority";
}

// The running job finishes although the destructor came meanwhile (the job sees it come: posting
// fails from then on); the job queued behind it never runs and its captures are released. The
// same two jobs without the destructor both run.
TEST(JobThread, DestructionFinishesTheRunningJobAndDropsTheRest) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed during the first job" : "kept");
    auto held = std::make_shared<int>(0);
    std::promise<void> started;
    auto running = started.get_future();
    std::promise<void> second;
    auto secondDone = second.get_future();
    bool finished = false;
    bool secondRan = false;
    bool sawDestruction = false;
    {
      auto jobs = std::make_unique<JobThread>();
      JobThread* self = jobs.get();
      ASSERT_TRUE(jobs->post([&, self, destroy] {
        started.set_value();
        // Probes the destructor's coming: a post succeeds until it has begun. The probes queue
        // behind this job; the destructor drops them with the rest.
        if (destroy) {
          while (self->post([] {})) std::this_thread::yield();
          sawDestruction = true;
        }
        finished = true;
      }));
      ASSERT_TRUE(jobs->post([&secondRan, &second, held] {
        secondRan = true;
        second.set_value();
      }));
      ASSERT_EQ(running.wait_for(kPatience), std::future_status::ready) << "no job ran";
      if (destroy) {
        jobs.reset();
      } else {
        ASSERT_EQ(secondDone.wait_for(kPatience), std::future_status::ready)
            << "the second job did not run";
      }
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(sawDestruction, destroy);
    EXPECT_EQ(secondRan, !destroy);
    EXPECT_EQ(held.use_count(), 1);  // the dropped job's captures were released
  }
}

// A post after the last job ran never waits for the ending thread: a new thread takes the job at
// once. Here the ending thread is held in its last act until the test lets it go.
TEST(JobThread, APostNeverWaitsForTheThreadThatIsEnding) {
  EndedThreads ended;
  ended.hold = true;
  // Both outlive the job thread, which a test that gave up leaves to its destructor.
  std::promise<void> firstRan;
  std::promise<void> secondRan;
  JobThread jobs(ended.hook());
  // A test that gave up lets the ending thread go before the destructor joins it.
  struct ReleaseAtEnd {
    EndedThreads& ended;
    ~ReleaseAtEnd() { ended.release(); }
  } releaseAtEnd{ended};
  ASSERT_TRUE(jobs.post([&firstRan] { firstRan.set_value(); }));
  ASSERT_EQ(firstRan.get_future().wait_for(kPatience), std::future_status::ready)
      << "the first job did not run";
  ASSERT_TRUE(ended.waitFor([&] { return ended.waitingInHook == 1; }))
      << "the first thread did not reach its end";

  auto second = secondRan.get_future();
  auto posted = std::async(std::launch::async,
                           [&] { return jobs.post([&secondRan] { secondRan.set_value(); }); });
  // The post takes only the lock, which no one holds for long: its wait is short.
  const bool postReturned = posted.wait_for(kPatience) == std::future_status::ready;
  const bool secondRanMeanwhile =
      postReturned && second.wait_for(kPatience) == std::future_status::ready;
  EXPECT_TRUE(postReturned) << "the post waited for the ending thread";
  EXPECT_TRUE(secondRanMeanwhile) << "the second job waited for the ending thread";
  {
    std::lock_guard lock(ended.m);
    EXPECT_EQ(ended.ended, 0);  // the first thread was still ending all along
  }
  ended.release();
  EXPECT_TRUE(posted.get());
  ASSERT_TRUE(ended.waitEnded(2)) << "the threads did not both end";
}

}  // namespace
}  // namespace ovpn
