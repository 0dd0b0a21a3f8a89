#pragma once
// A one-time continuation: one waiter, resumed at most once; later resumes are dropped.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// resume()/fail() may come from any thread, before or after the waiter arrives; only the first
// counts. wait() is not ended by the waiter's cancellation: whoever holds the OneShot must resume
// it (as with a continuation that has to be resumed exactly once).
template <class T>
class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}

  // Delivers `value` unless the OneShot was already resumed. Returns whether it counted.
  bool resume(T value) const { return settle(Outcome(std::in_place_index<0>, std::move(value))); }
  bool fail(std::exception_ptr error) const {
    return settle(Outcome(std::in_place_index<1>, std::move(error)));
  }
  bool resumed() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
  }

  // Waits for the outcome and returns the value or rethrows the failure.
  Async<T> wait() const {
    auto state = state_;
    // Named, not a temporary: g++ 12 mishandles captured temporaries inside co_await.
    auto initiation = [state](auto handler) {
      auto executor = asio::get_associated_executor(handler);
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      auto deliver = [shared, executor](Outcome o) {
        asio::post(executor, [shared, o = std::move(o)]() mutable { (*shared)(std::move(o)); });
      };
      std::optional<Outcome> ready;
      {
        std::lock_guard lock(state->mutex);
        if (state->outcome) {
          ready = state->outcome;
        } else {
          state->waiter = deliver;
        }
      }
      if (ready) deliver(std::move(*ready));
    };
    Outcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        std::move(initiation), asio::use_awaitable);
    if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
    co_return std::move(std::get<0>(outcome));
  }

 private:
  using Outcome = std::variant<T, std::exception_ptr>;
  struct State {
    std::mutex mutex;
    std::optional<Outcome> outcome;
    std::function<void(Outcome)> waiter;
  };

  bool settle(Outcome outcome) const {
    std::function<void(Outcome)> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->outcome) return false;
      state_->outcome = outcome;
      waiter = std::move(state_->waiter);
      state_->waiter = nullptr;
    }
    if (waiter) waiter(std::move(outcome));
    return true;
  }

  std::shared_ptr<State> state_;
};

}  // namespace tesk
