#pragma once
// Unstructured tasks: spawn a coroutine, cancel it, wait for it; and shielded sections.

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/UniqueFunction.hpp"

namespace tesk {

namespace detail {

// What a task leaves behind: its outcome and the waiters for it. Shared by the running task and
// every handle; safe to touch from any thread.
template <class T>
class TaskState {
 public:
  explicit TaskState(Executor executor) : executor_(std::move(executor)) {}

  const Executor& executor() const { return executor_; }
  asio::cancellation_slot slot() { return signal_.slot(); }
  bool done() const { return done_.load(std::memory_order_acquire); }

  // Asks the task to stop. The signal belongs to the task's executor, so it is emitted there.
  void cancel(const std::shared_ptr<TaskState>& self) {
    cancelRequested_.store(true, std::memory_order_release);
    asio::post(executor_, [self] {
      if (!self->done()) self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  // Called by the task itself when it starts: a cancel() that came before the task first ran is
  // recorded in the task's cancellation state so its first check sees it.
  void applyEarlyCancel() {
    if (cancelRequested_.load(std::memory_order_acquire))
      signal_.emit(asio::cancellation_type::terminal);
  }

  template <class U>
  void setValue(U&& value) {
    value_.emplace(std::forward<U>(value));
  }

  void finish(std::exception_ptr error) {
    std::vector<UniqueFunction> waiters;
    {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = error;
      done_.store(true, std::memory_order_release);
      waiters.swap(waiters_);
    }
    signal_.slot().clear();
    for (auto& w : waiters) w();
  }

  // Runs `resume` (which posts the waiter's continuation) once the task has finished.
  void whenDone(UniqueFunction resume) {
    {
      std::lock_guard lock(mutex_);
      if (!done_.load(std::memory_order_relaxed)) {
        waiters_.push_back(std::move(resume));
        return;
      }
    }
    resume();
  }

  std::exception_ptr error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::optional<T>& value() { return value_; }

 private:
  Executor executor_;
  asio::cancellation_signal signal_;
  std::atomic<bool> done_{false};
  std::atomic<bool> cancelRequested_{false};
  mutable std::mutex mutex_;
  std::exception_ptr error_;
  std::optional<T> value_;
  std::vector<UniqueFunction> waiters_;
};

struct Unit {};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Every task starts here: asio would otherwise make each await after a cancellation throw before
// it starts, and cleanup code after a cancellation would silently never run. Cancellation is
// observed only where the code checks for it or in cancellable waits.
template <class T>
Async<void> taskEntry(std::shared_ptr<TaskState<Stored<T>>> state, Async<T> body) {
  co_await asio::this_coro::throw_if_cancelled(false);
  state->applyEarlyCancel();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    state->setValue(co_await std::move(body));
  }
}

// The completion handler of a spawned task. A loop that ends while the task waits destroys the
// task's coroutine, and this handler with it, without calling it: the task then counts as ended
// by cancellation, so its waiters are let go there and then, on the loop's side (a waiter on the
// same loop is posted to it and destroyed with its other pending work). Otherwise a waiter that
// holds a handle to the task, as an awaiting coroutine does, would keep itself and the task alive
// for good.
template <class T>
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  TaskCompletion(const TaskCompletion&) = delete;
  TaskCompletion& operator=(const TaskCompletion&) = delete;
  ~TaskCompletion() {
    if (state_) state_->finish(std::make_exception_ptr(CancellationError()));
  }

  void operator()(std::exception_ptr error) {
    const auto state = std::move(state_);
    state->finish(error);
  }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

}  // namespace detail

// A handle to a spawned task. Copies refer to the same task. Dropping every handle does NOT cancel
// the task: it runs to its end.
template <class T = void>
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop: its current and later cancellable waits throw CancellationError.
  // Thread-safe; does nothing once the task has finished.
  void cancel() const {
    if (state_) state_->cancel(state_);
  }

  // True once the task has finished (returned, failed or ended by cancellation, also by its loop's
  // end).
  bool done() const { return !state_ || state_->done(); }

  // Waits until the task has finished, also when it failed. Never throws; the waiting task's own
  // cancellation does not end the wait.
  Async<void> join() const {
    if (!state_ || state_->done()) co_return;
    auto state = state_;
    // Named, not a temporary: g++ 12 mishandles captured temporaries inside co_await.
    auto initiation = [state](auto handler) {
      state->whenDone(UniqueFunction([h = std::move(handler)]() mutable {
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, std::move(h));
      }));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                         asio::use_awaitable);
  }

  // Waits like join(), then returns the task's result or rethrows its failure (a cancellation as
  // CancellationError).
  Async<T> value() const {
    co_await join();
    if (auto error = state_->error()) rethrowNormalized(error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*state_->value());
  }

  // The failure the task ended with, if it has ended with one.
  std::exception_ptr error() const { return state_ ? state_->error() : nullptr; }

  bool valid() const { return state_ != nullptr; }
  bool operator==(const TaskHandle& other) const { return state_ == other.state_; }

 private:
  template <class U>
  friend TaskHandle<U> spawn(Executor executor, Async<U> body);

  explicit TaskHandle(std::shared_ptr<detail::TaskState<detail::Stored<T>>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<detail::Stored<T>>> state_;
};

// Starts `body` as a task of its own on `executor` (a serial executor). The task does not inherit
// the caller's cancellation. Called on the executor's own thread, it runs `body` at once up to
// its first wait (asio's co_spawn dispatches), before it returns; from any other thread it posts.
template <class T>
TaskHandle<T> spawn(Executor executor, Async<T> body) {
  auto state = std::make_shared<detail::TaskState<detail::Stored<T>>>(executor);
  asio::co_spawn(executor, detail::taskEntry<T>(state, std::move(body)),
                 asio::bind_cancellation_slot(state->slot(),
                                              detail::TaskCompletion<detail::Stored<T>>(state)));
  return TaskHandle<T>(std::move(state));
}

namespace detail {
// Keeps a coroutine lambda's closure alive in the frame of the coroutine it starts: a lambda
// called as a temporary would leave its captures dangling at the first suspension.
template <class F>
auto callKeepingAlive(F fn) -> std::invoke_result_t<F&> {
  co_return co_await fn();
}
}  // namespace detail

// Starts the coroutine lambda `fn` (taken by value and kept alive while it runs) as a task.
template <class F>
requires std::is_invocable_v<F&>
auto spawn(Executor executor, F fn) {
  return spawn(std::move(executor), detail::callKeepingAlive(std::move(fn)));
}

// Runs `body` so that the caller's cancellation does not reach it; the caller still waits for it
// to end and gets its result or failure.
template <class T>
Async<T> shielded(Async<T> body) {
  auto executor = co_await asio::this_coro::executor;
  auto handle = spawn(executor, std::move(body));
  co_return co_await handle.value();
}

}  // namespace tesk
