// Cancellation, tasks, clocks, streams and published state: the semantics the services rely on.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TeskSupport/Clock.hpp"
#include "TeskSupport/LatestValueStream.hpp"
#include "TeskSupport/OneShot.hpp"
#include "TeskSupport/Published.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk {
namespace {

using testing::drain;
using testing::runAsync;

// The first drain parks the task in its 60-second sleep; cancel wakes that sleep with
// CancellationError, and the cleanup's own 5-second sleep then waits for the clock like any other.
TEST(Task, CancelledSleepStillRunsShieldedCleanupToItsEnd) {
  asio::io_context io;
  VirtualClock clock;
  std::vector<std::string> trace;
  auto cleanup = [&]() -> Async<void> {
    trace.push_back("cleanup-start");
    co_await clock.sleep(5);  // a wait inside the cleanup must not be cut short
    trace.push_back("cleanup-end");
  };
  auto task = spawn(io.get_executor(), [&]() -> Async<void> {
    try {
      co_await clock.sleep(60);
      trace.push_back("woke");
    } catch (const CancellationError&) {
      trace.push_back("cancelled");
    }
    // Shielding lets the cleanup's sleep wait the full 5 seconds even though the task is already
    // cancelled.
    co_await shielded(cleanup());
    trace.push_back("after-cleanup");
    // Still cancelled after the shielded section: the next check throws.
    co_await checkCancellation();
    trace.push_back("not-reached");
  });
  drain(io);
  ASSERT_EQ(clock.pendingSleeps(), 1u);
  task.cancel();
  drain(io);
  // Right after cancel, the task has entered the cleanup and is waiting there, so it is not yet
  // done.
  EXPECT_EQ(trace, (std::vector<std::string>{"cancelled", "cleanup-start"}));
  EXPECT_FALSE(task.done());
  clock.advance(5);
  drain(io);
  EXPECT_EQ(trace, (std::vector<std::string>{"cancelled", "cleanup-start", "cleanup-end",
                                             "after-cleanup"}));
  ASSERT_TRUE(task.done());
  // The task ends with the cancellation thrown by checkCancellation, which is why "not-reached"
  // never appears in the trace.
  EXPECT_TRUE(isCancellation(task.error()));
}

// The handle is destroyed at the end of the block while the task is still asleep; the task still
// runs to the end once the clock moves.
TEST(Task, DroppedHandleDoesNotCancel) {
  asio::io_context io;
  VirtualClock clock;
  bool finished = false;
  {
    auto handle = spawn(io.get_executor(), [&]() -> Async<void> {
      co_await clock.sleep(1);
      finished = true;
    });
  }
  drain(io);
  clock.advance(1);
  drain(io);
  EXPECT_TRUE(finished);
}

// succeeding ends at 1 second with 7, and failing throws at 2 seconds; waiter joins failing first,
// so it can do nothing before 2 seconds.
TEST(Task, JoinReturnsAfterTheTaskEndsAlsoWhenItFailed) {
  asio::io_context io;
  VirtualClock clock;
  auto failing = spawn(io.get_executor(), [&]() -> Async<int> {
    co_await clock.sleep(2);
    throw std::runtime_error("boom");
  });
  auto succeeding = spawn(io.get_executor(), [&]() -> Async<int> {
    co_await clock.sleep(1);
    co_return 7;
  });
  std::vector<std::string> trace;
  auto waiter = spawn(io.get_executor(), [&]() -> Async<void> {
    co_await failing.join();
    trace.push_back(failing.done() ? "joined-done" : "joined-early");
    try {
      co_await failing.value();
    } catch (const std::runtime_error& e) {
      trace.push_back(e.what());
    }
    trace.push_back(std::to_string(co_await succeeding.value()));
  });
  drain(io);
  clock.advance(1);
  drain(io);
  // Only succeeding has ended after one second, and waiter is still held in the join on failing.
  EXPECT_TRUE(trace.empty());
  clock.advance(1);
  drain(io);
  // The join returns without throwing even though failing threw; value() then rethrows the error,
  // and succeeding's value is already there.
  EXPECT_EQ(trace, (std::vector<std::string>{"joined-done", "boom", "7"}));
  EXPECT_TRUE(waiter.done());
  // The waiter caught the runtime_error itself, so it ends with no error.
  EXPECT_EQ(waiter.error(), nullptr);
}

TEST(Task, CancelBeforeStartAndJoinOfCancelledWaiterStillWaits) {
  asio::io_context io;
  VirtualClock clock;
  bool ran = false;
  auto task = spawn(io.get_executor(), [&]() -> Async<void> {
    co_await checkCancellation();
    ran = true;
  });
  // Cancelling before any drain means the body first runs already cancelled, so checkCancellation
  // throws and ran stays false.
  task.cancel();
  drain(io);
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(isCancellation(task.error()));

  // A cancelled task that joins another still waits for it (the join is not cancellable).
  auto slow = spawn(io.get_executor(), [&]() -> Async<void> { co_await clock.sleep(3); });
  bool joined = false;
  auto joiner = spawn(io.get_executor(), [&]() -> Async<void> {
    co_await slow.join();
    joined = true;
  });
  drain(io);
  // joiner is cancelled while it waits in the join, yet it stays there until slow ends at 3
  // seconds and then goes on to set joined.
  joiner.cancel();
  drain(io);
  EXPECT_FALSE(joined);
  clock.advance(3);
  drain(io);
  EXPECT_TRUE(joined);
}

// remote runs on the worker thread, and runAsync drives io until the coroutine that awaits
// remote's value returns.
TEST(Task, JoinAcrossThreads) {
  asio::io_context worker;
  auto guard = asio::make_work_guard(worker);
  std::thread thread([&] { worker.run(); });
  asio::io_context io;
  auto remote = spawn(worker.get_executor(), []() -> Async<int> { co_return 41; });
  int got = runAsync(io, [&]() -> Async<int> { co_return co_await remote.value() + 1; });
  EXPECT_EQ(got, 42);
  // Dropping the work guard lets worker.run() return once it has no work left, so the thread can
  // be joined.
  guard.reset();
  thread.join();
}

TEST(Clock, VirtualSleepsEndOnlyWhenTimeIsAdvanced) {
  asio::io_context io;
  // The virtual clock starts at time 100.
  VirtualClock clock(100);
  std::vector<int> woke;
  auto sleeper = [&](double seconds, int tag) -> Async<void> {
    co_await clock.sleep(seconds);
    woke.push_back(tag);
  };
  auto a = spawn(io.get_executor(), sleeper(3, 3));
  auto b = spawn(io.get_executor(), sleeper(1, 1));
  auto c = spawn(io.get_executor(), sleeper(0, 0));
  drain(io);
  EXPECT_EQ(woke, (std::vector<int>{0}));  // a zero sleep ends without time passing
  EXPECT_EQ(clock.pendingSleeps(), 2u);
  // The earliest pending deadline is 100 + 1 = 101, from the one-second sleeper; the three-second
  // sleeper waits until 103.
  EXPECT_DOUBLE_EQ(clock.nextDeadline(), 101);
  clock.advance(0.5);
  drain(io);
  EXPECT_EQ(woke, (std::vector<int>{0}));
  // One advance past both deadlines wakes the sleepers in deadline order, 1 before 3, although the
  // 3-second sleep began first.
  clock.advance(10);
  drain(io);
  EXPECT_EQ(woke, (std::vector<int>{0, 1, 3}));
  // 100 + 0.5 + 10 = 110.5.
  EXPECT_DOUBLE_EQ(clock.now(), 110.5);
}

TEST(Clock, SleepOfCancelledTaskThrowsAtOnce) {
  asio::io_context io;
  // Uses the real clock: 20 ms is enough for the task to reach its first hour-long sleep, and the
  // second sleep must throw at once for the task to finish within the 2-second run.
  auto& clock = SystemClock::shared();
  std::string outcome;
  auto task = spawn(io.get_executor(), [&]() -> Async<void> {
    try {
      co_await clock.sleep(3600);
      outcome = "slept";
    } catch (const CancellationError&) {
      outcome = "cancelled";
    }
    try {
      co_await clock.sleep(3600);  // already cancelled: must not wait an hour
      outcome += "+slept";
    } catch (const CancellationError&) {
      outcome += "+cancelled";
    }
  });
  io.run_for(std::chrono::milliseconds(20));
  task.cancel();
  io.restart();
  io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(task.done());
  EXPECT_EQ(outcome, "cancelled+cancelled");
}

TEST(LatestValueStream, SlowConsumerSeesOnlyTheNewestValue) {
  asio::io_context io;
  VirtualClock clock;
  LatestValueStream<int> stream;
  std::vector<int> seen;
  // All three values arrive before any consumer exists, and only the newest, 3, is kept.
  stream.yield(1);
  stream.yield(2);
  stream.yield(3);
  auto consumer = spawn(io.get_executor(), [&]() -> Async<void> {
    while (auto value = co_await stream.next()) {
      seen.push_back(*value);
      co_await clock.sleep(1);  // busy with each value for a second
    }
  });
  drain(io);
  EXPECT_EQ(seen, (std::vector<int>{3}));
  // 4 and 5 arrive while the consumer is busy sleeping, so 5 replaces 4 and 4 is never seen.
  stream.yield(4);
  stream.yield(5);
  clock.advance(1);
  drain(io);
  EXPECT_EQ(seen, (std::vector<int>{3, 5}));
  clock.advance(1);
  drain(io);  // now waiting: the next value goes straight to it
  stream.yield(6);
  drain(io);
  stream.yield(7);
  stream.yield(8);
  stream.finish();  // the unread 8 is still delivered before the end
  clock.advance(1);
  drain(io);
  clock.advance(1);
  drain(io);
  // 7 is replaced by 8 while the consumer sleeps; after 8, next() returns none because the stream
  // has finished, and the loop ends.
  EXPECT_EQ(seen, (std::vector<int>{3, 5, 6, 8}));
  EXPECT_TRUE(consumer.done());
}

// Cancelling a consumer that waits in next() makes next() return none instead of throwing, and the
// termination callback runs exactly once.
TEST(LatestValueStream, ConsumerCancellationEndsTheStreamAndTellsTheProducer) {
  asio::io_context io;
  LatestValueStream<int> stream;
  int terminations = 0;
  stream.onTermination([&] { ++terminations; });
  bool sawEnd = false;
  auto consumer = spawn(io.get_executor(), [&]() -> Async<void> {
    auto value = co_await stream.next();
    sawEnd = !value.has_value();
  });
  drain(io);
  consumer.cancel();
  drain(io);
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(terminations, 1);
  stream.yield(9);  // ignored after the end
  stream.finish();
  EXPECT_EQ(terminations, 1);
  // After the end, next() returns none at once, without waiting.
  auto again =
      runAsync(io, [&]() -> Async<std::optional<int>> { co_return co_await stream.next(); });
  EXPECT_FALSE(again.has_value());
}

// The consumer may skip values the producer overwrites, so only order and the final value are
// checked; 1000 must arrive because an unread value is still delivered before the end.
TEST(LatestValueStream, ProducerOnAnotherThread) {
  asio::io_context io;
  LatestValueStream<int> stream;
  std::thread producer([&] {
    for (int i = 1; i <= 1000; ++i) stream.yield(i);
    stream.finish();
  });
  int last = 0;
  int count = 0;
  runAsync(io, [&]() -> Async<void> {
    while (auto v = co_await stream.next()) {
      EXPECT_GT(*v, last);  // values only move forward
      last = *v;
      ++count;
    }
  });
  producer.join();
  EXPECT_EQ(last, 1000);
  EXPECT_GE(count, 1);
}

TEST(OneShot, ResumedTwiceDeliversOnce) {
  asio::io_context io;
  OneShot<std::string> shot;
  std::vector<std::string> got;
  auto waiter =
      spawn(io.get_executor(), [&]() -> Async<void> { got.push_back(co_await shot.wait()); });
  drain(io);
  // The first resume wins, and each later resume or fail returns false and changes nothing.
  EXPECT_TRUE(shot.resume("first"));
  EXPECT_FALSE(shot.resume("second"));
  EXPECT_FALSE(shot.fail(std::make_exception_ptr(std::runtime_error("late"))));
  drain(io);
  EXPECT_EQ(got, (std::vector<std::string>{"first"}));

  OneShot<int> failed;
  // Here fail comes first, so the later resume is ignored and wait() rethrows the stored error.
  failed.fail(std::make_exception_ptr(std::runtime_error("no")));
  failed.resume(1);
  EXPECT_THROW(runAsync(io, failed.wait()), std::runtime_error);
}

TEST(Published, SubscribersHearEverySetUntilTheyUnsubscribe) {
  Published<int> state(1);
  std::vector<int> a;
  std::vector<int> b;
  Subscription subB;
  // subscribe by default calls the callback with the current value at once, which is why a begins
  // with 1; subB passes false and hears nothing until the first set.
  auto subA = state.subscribe([&](int v) {
    a.push_back(v);
    if (v == 3) subB.reset();  // unsubscribing another during a set takes effect at once
  });
  subB = state.subscribe([&](int v) { b.push_back(v); }, false);
  state.set(2);
  // Assignment notifies subscribers the same way set does.
  state = 3;
  state.set(4);
  EXPECT_EQ(a, (std::vector<int>{1, 2, 3, 4}));
  // subA was subscribed first and runs first on 3, resetting subB before its callback is reached,
  // so b never gets 3 or 4.
  EXPECT_EQ(b, (std::vector<int>{2}));
  subA.reset();
  state.set(5);
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(*state, 5);

  Subscription outlives;
  {
    Published<int> shortLived;
    outlives = shortLived.subscribe([](int) {});
  }
  outlives.reset();  // the Published is gone: nothing to do, nothing to crash
}

}  // namespace
}  // namespace tesk
