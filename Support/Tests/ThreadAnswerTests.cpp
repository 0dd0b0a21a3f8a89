// A thread's answer to a coroutine whose loop may end first: delivered while the loop lives,
// dropped with everything of the loop once it has ended.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TeskSupport/Task.hpp"
#include "TeskSupport/ThreadAnswer.hpp"
#include "Testing/AsyncTesting.hpp"

namespace tesk {
namespace {

using testing::drain;

// Sets its flag when the coroutine frame that holds it is destroyed.
struct FrameEnd {
  std::shared_ptr<std::atomic<bool>> ended;
  ~FrameEnd() { ended->store(true); }
};

// The answer reaches the waiter from another thread, before or after the wait started; only the
// first answer counts.
TEST(ThreadAnswer, DeliversTheFirstAnswerFromAnotherThread) {
  for (const bool answerFirst : {true, false}) {
    SCOPED_TRACE(answerFirst ? "answered before the wait" : "answered during the wait");
    asio::io_context io;
    ThreadAnswer<std::string> answer;
    std::vector<std::string> got;
    auto give = [answer] {
      std::thread([answer] {
        EXPECT_TRUE(answer.give("first"));
        EXPECT_FALSE(answer.give("second"));
      }).join();
    };
    if (answerFirst) give();
    auto waiter =
        spawn(io.get_executor(), [&]() -> Async<void> { got.push_back(co_await answer.wait()); });
    drain(io);
    if (!answerFirst) {
      EXPECT_TRUE(got.empty());
      give();
    }
    testing::runAsync(io, waiter.join());
    EXPECT_EQ(got, (std::vector<std::string>{"first"}));
  }
}

// The loop ends while a coroutine waits: the waiting coroutine is destroyed with the loop, and an
// answer that comes afterwards touches nothing of it. With the loop alive the same answer resumes
// the coroutine (the control).
TEST(ThreadAnswer, AnAnswerAfterTheLoopEndedIsDropped) {
  for (const bool loopEnds : {true, false}) {
    SCOPED_TRACE(loopEnds ? "the loop ends first" : "the loop lives (control)");
    auto io = std::make_unique<asio::io_context>();
    ThreadAnswer<int> answer;
    auto frameEnded = std::make_shared<std::atomic<bool>>(false);
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    spawn(io->get_executor(), [answer, frameEnded, resumed]() -> Async<void> {
      FrameEnd end{frameEnded};
      co_await answer.wait();
      resumed->store(true);
    });
    drain(*io);
    EXPECT_FALSE(frameEnded->load());
    if (loopEnds) {
      io.reset();
      EXPECT_TRUE(frameEnded->load()) << "the waiting coroutine outlived its loop";
    }
    std::thread([answer] { EXPECT_TRUE(answer.give(7)); }).join();
    if (!loopEnds) drain(*io);
    EXPECT_EQ(resumed->load(), !loopEnds);
    EXPECT_TRUE(frameEnded->load());
  }
}

// A coroutine awaits a task that waits for a thread's answer, and holds the task's handle while it
// does. When the loop ends first, both go with it: the task's end, which its loop's end stands for,
// lets its waiter go, so the two do not keep each other alive. With the loop alive the answer
// reaches both (the control).
TEST(ThreadAnswer, ACoroutineAwaitingATaskThatWaitsForAnAnswerGoesWithTheLoop) {
  for (const bool loopEnds : {true, false}) {
    SCOPED_TRACE(loopEnds ? "the loop ends first" : "the loop lives (control)");
    auto io = std::make_unique<asio::io_context>();
    ThreadAnswer<int> answer;
    auto taskEnded = std::make_shared<std::atomic<bool>>(false);
    auto awaitingEnded = std::make_shared<std::atomic<bool>>(false);
    auto got = std::make_shared<std::atomic<int>>(0);
    spawn(io->get_executor(), [answer, taskEnded, awaitingEnded, got]() -> Async<void> {
      FrameEnd end{awaitingEnded};
      auto ask = [answer, taskEnded]() -> Async<int> {
        FrameEnd end{taskEnded};
        co_return co_await answer.wait();
      };
      const TaskHandle<int> asked = spawn(co_await asio::this_coro::executor, std::move(ask));
      got->store(co_await asked.value());
    });
    drain(*io);
    EXPECT_FALSE(taskEnded->load());
    EXPECT_FALSE(awaitingEnded->load());
    if (loopEnds) {
      io.reset();
      EXPECT_TRUE(taskEnded->load()) << "the task outlived its loop";
      EXPECT_TRUE(awaitingEnded->load()) << "the coroutine awaiting the task outlived its loop";
    }
    std::thread([answer] { EXPECT_TRUE(answer.give(7)); }).join();
    if (!loopEnds) drain(*io);
    EXPECT_EQ(got->load(), loopEnds ? 0 : 7);
    EXPECT_TRUE(taskEnded->load());
    EXPECT_TRUE(awaitingEnded->load());
  }
}

// Answers and the loop's end race: each answer is either delivered before the loop ends (and
// destroyed with its pending work) or dropped, never posted to a loop that is gone.
TEST(ThreadAnswer, AnswersRacingTheLoopsEndTouchNothingOfIt) {
  for (int round = 0; round < 200; ++round) {
    auto io = std::make_unique<asio::io_context>();
    ThreadAnswer<int> answer;
    auto frameEnded = std::make_shared<std::atomic<bool>>(false);
    spawn(io->get_executor(), [answer, frameEnded]() -> Async<void> {
      FrameEnd end{frameEnded};
      co_await answer.wait();
    });
    drain(*io);
    std::thread giver([answer, round] { answer.give(round); });
    io.reset();
    giver.join();
    ASSERT_TRUE(frameEnded->load()) << "round " << round;
  }
}

}  // namespace
}  // namespace tesk
