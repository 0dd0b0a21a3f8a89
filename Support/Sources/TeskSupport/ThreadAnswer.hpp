#pragma once
// One answer from a thread nobody joins to a coroutine whose loop may end before the answer.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "TeskSupport/Executor.hpp"
#include "TeskSupport/UniqueFunction.hpp"

namespace tesk {

namespace detail {

// Where the waiters of ThreadAnswer wait: one per execution context (the loop). While the
// context lives, a waiter is posted to its executor when its answer comes. The context's end
// closes the gate: every waiter still parked is destroyed there and then (as the context destroys
// its own pending operations), and an answer that comes later touches nothing of the loop.
class LoopEndGate {
 public:
  // The gate of `context`, made on first use; closed when the context shuts down (asio shuts
  // down the services made last first, so the context's scheduler still takes posts then).
  static std::shared_ptr<LoopEndGate> of(asio::execution_context& context);

  // Keeps `waiter` (which posts the waiting coroutine's continuation) until release() or the
  // gate closes; returns its ticket. Called on the loop.
  std::uint64_t park(UniqueFunction waiter);
  // Runs the waiter of `ticket` while the gate is open, under the gate's lock, so the context
  // cannot end while it posts. Any thread. False when the gate had closed.
  bool release(std::uint64_t ticket);
  // Destroys every parked waiter and refuses the later ones. Called at the context's end.
  void close();

 private:
  std::mutex mutex_;
  bool open_ = true;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, UniqueFunction> parked_;
};

}  // namespace detail

// Ends every ThreadAnswer wait whose waiter's executor names `context`, now and on the caller's
// thread, as the context's own end would: the waiting coroutines are destroyed here, and an
// answer that comes later (or a wait that starts later) touches nothing of the loop. For a loop
// whose executor stops running handlers before its context ends (the application's GUI thread):
// an answer in between would otherwise destroy its waiter on the answering thread.
void endThreadAnswerWaits(asio::execution_context& context);

// For threads that nobody joins (startDetachedThread): the thread gives its answer, a coroutine
// waits for it. The thread holds nothing of the waiter's loop, neither its work nor its executor:
// when the loop ends first, the wait ends with it (its coroutine is destroyed with the loop's
// other pending work) and the answer is dropped. give() may come from any thread, before or
// after the wait starts; only the first answer counts. One waiter. Copies share the answer.
template <class T>
class ThreadAnswer {
 public:
  ThreadAnswer() : state_(std::make_shared<State>()) {}

  // Delivers `value` unless an answer came already. Returns whether it counted (also when
  // nobody waits any more).
  bool give(T value) const {
    std::shared_ptr<detail::LoopEndGate> gate;
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return false;
      state_->value.emplace(std::move(value));
      gate = std::move(state_->gate);
      ticket = state_->ticket;
    }
    if (gate) gate->release(ticket);
    return true;
  }

  // Waits for the answer on the caller's executor. Not ended by the caller's cancellation.
  Async<T> wait() const {
    auto state = state_;
    // Named, not a temporary: g++ 12 mishandles captured temporaries inside co_await.
    auto initiation = [state](auto handler) {
      auto executor = asio::get_associated_executor(handler);
      UniqueFunction resume(
          [h = std::move(handler), executor]() mutable { asio::post(executor, std::move(h)); });
      std::unique_lock lock(state->mutex);
      if (state->value) {
        lock.unlock();
        resume();
        return;
      }
      state->gate = detail::LoopEndGate::of(asio::query(executor, asio::execution::context));
      state->ticket = state->gate->park(std::move(resume));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                         asio::use_awaitable);
    std::lock_guard lock(state->mutex);
    co_return std::move(*state->value);
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::shared_ptr<detail::LoopEndGate> gate;  // while a waiter is parked
    std::uint64_t ticket = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tesk
