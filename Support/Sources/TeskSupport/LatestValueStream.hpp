#pragma once
// A single-consumer stream that keeps only the newest unread value.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// Producers yield() from any thread; a slow consumer sees only the newest value that arrived
// while it was busy. The stream ends when the producer finishes it or the consumer stops: a
// consumer cancelled in next() (or before) ends the stream, and the termination handler runs
// once so the producer can stop producing.
template <class T>
class LatestValueStream {
 public:
  LatestValueStream() : state_(std::make_shared<State>()) {}

  // Offers a value; it replaces any value the consumer has not read. Ignored after the end.
  void yield(T value) const {
    std::function<void(std::optional<T>)> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ended) return;
      if (state_->waiter) {
        waiter = std::move(state_->waiter);
        state_->waiter = nullptr;
      } else {
        state_->pending = std::move(value);
        return;
      }
    }
    waiter(std::move(value));
  }

  // Ends the stream from the producer's side; a value not yet read is still delivered first.
  void finish() const { end(false); }

  // Runs once when the stream ends for any reason (producer finished, consumer cancelled).
  void onTermination(std::function<void()> handler) const {
    bool runNow = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->terminated) {
        runNow = true;
      } else {
        state_->onTermination = std::move(handler);
      }
    }
    if (runNow && handler) handler();
  }

  // The next value, or none once the stream has ended. A cancelled consumer ends the stream and
  // gets none. One consumer at a time.
  Async<std::optional<T>> next() const {
    if (co_await isCancelled()) {
      end(true);
      co_return std::nullopt;
    }
    auto state = state_;
    // Named, not a temporary: g++ 12 mishandles captured temporaries inside co_await.
    auto initiation = [state, self = *this](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto executor = asio::get_associated_executor(handler);
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume = [shared, executor](std::optional<T> value) {
        asio::post(executor, [shared, v = std::move(value)]() mutable { (*shared)(std::move(v)); });
      };
      std::optional<T> ready;
      bool finished = false;
      {
        std::lock_guard lock(state->mutex);
        if (state->pending) {
          ready = std::move(state->pending);
          state->pending.reset();
        } else if (state->ended) {
          finished = true;
        } else {
          state->waiter = resume;
        }
      }
      if (ready || finished) {
        self.terminate();
        resume(std::move(ready));
        return;
      }
      if (slot.is_connected()) {
        slot.assign([self](asio::cancellation_type) { self.end(true); });
      }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
        std::move(initiation), asio::use_awaitable);
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> pending;
    std::function<void(std::optional<T>)> waiter;
    std::function<void()> onTermination;
    bool ended = false;
    bool terminated = false;
  };

  // Ends the stream. By the consumer (`dropPending`): any unread value is dropped.
  void end(bool dropPending) const {
    std::function<void(std::optional<T>)> waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->ended = true;
      if (dropPending) state_->pending.reset();
      if (state_->waiter) {
        waiter = std::move(state_->waiter);
        state_->waiter = nullptr;
      }
    }
    terminate();
    if (waiter) waiter(std::nullopt);
  }

  void terminate() const {
    std::function<void()> handler;
    {
      std::lock_guard lock(state_->mutex);
      // An unread value still goes to the reader first; the end comes after it.
      if (state_->terminated || !state_->ended || state_->pending) return;
      state_->terminated = true;
      handler = std::move(state_->onTermination);
    }
    if (handler) handler();
  }

  std::shared_ptr<State> state_;
};

}  // namespace tesk
