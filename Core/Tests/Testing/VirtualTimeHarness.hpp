#pragma once
// A test base that owns the io_context and VirtualClock and runs tasks to their end.

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/ErrorDescription.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk::testing {

// Moves `clock` forward by `seconds`, stopping at every sleep's deadline on the way and running
// the ready work on `io` there, so each sleep wakes at its own time.
inline void advanceVirtualTime(asio::io_context& io, VirtualClock& clock, double seconds) {
  const double end = clock.now() + seconds;
  drain(io);
  for (;;) {
    const double next = clock.nextDeadline();
    if (next < 0 || next > end) break;
    clock.advanceTo(next);
    drain(io);
  }
  clock.advanceTo(end);
  drain(io);
}

// Runs ready work and real I/O on `io` until `done` holds (fails the test after `limit` of real
// time); virtual time does not move.
inline void runIOUntil(asio::io_context& io, const std::function<bool()>& done,
                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(done()) << "timed out";
}

// Virtual time moves only when every ready handler has run and a task sleeps on the clock, so a
// test sees each wait end at exactly its deadline. Real I/O (a loopback server) still progresses
// between steps.
class VirtualTimeHarness {
 protected:
  // Runs until `task` ends (fails the test after `limit` of real time).
  template <class T>
  void finish(const TaskHandle<T>& task,
              std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!task.done() && std::chrono::steady_clock::now() < deadline) {
      drain(io);
      if (task.done()) break;
      if (clock.pendingSleeps() > 0) {
        clock.advanceTo(clock.nextDeadline());
      } else {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(2));
      }
    }
    ASSERT_TRUE(task.done()) << "timed out";
  }

  // Runs ready work until `done` holds, without moving virtual time.
  void runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    runIOUntil(io, done, limit);
  }

  // "running", "ok", or the failure as describeError() prints it.
  template <class T>
  std::string outcomeOf(const TaskHandle<T>& task) {
    if (!task.done()) return "running";
    return task.error() ? describeError(task.error()) : "ok";
  }

  template <class T>
  T valueOf(const TaskHandle<T>& task) {
    std::optional<T> value;
    auto read = spawn(io.get_executor(), [&]() -> Async<void> { value = co_await task.value(); });
    finish(read);
    return *value;
  }

  // Runs the coroutine lambda `fn` to its end and returns its outcome.
  template <class F>
  std::string outcome(F fn) {
    auto task = spawn(io.get_executor(), [fn]() -> Async<void> { co_await fn(); });
    finish(task);
    return outcomeOf(task);
  }

  asio::io_context io;
  VirtualClock clock;
};

}  // namespace tesk::testing
