/*
 * Implements VirtualClock's sleeps as Sleeper records kept in a mutex-guarded list until advanceTo
 * moves now_ to their deadline. sleep() builds an asio initiation that wraps the completion
 * handler in a resume callback. It then either completes at once or registers the sleeper and,
 * when a cancellation slot is connected, a cancellation handler. Whichever path sets fired first
 * under the lock is the one that resumes, and every resume is posted to the handler's executor.
 */
#include "Testing/VirtualClock.hpp"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <functional>

#include "TeskSupport/Cancellation.hpp"

namespace tesk {

struct VirtualClock::Sleeper {
  double deadline = 0;
  unsigned long long id = 0;
  // Resumes the sleeping task with "cancelled" or "time has come"; run at most once.
  std::function<void(bool cancelled)> resume;
  bool fired = false;
};

VirtualClock::~VirtualClock() = default;

double VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Async<void> VirtualClock::sleep(double seconds) {
  co_await checkCancellation();
  // Negative and NaN durations become zero, since the comparison is false for NaN. Such a sleep
  // completes at once.
  if (!(seconds > 0)) seconds = 0;
  auto sleeper = std::make_shared<Sleeper>();
  {
    std::lock_guard lock(mutex_);
    sleeper->deadline = now_ + seconds;
    // The id breaks ties between equal deadlines, so sleepers with the same deadline wake in the
    // order they started.
    sleeper->id = nextId_++;
  }
  // The initiation lives in a named variable: g++ 12 mishandles temporaries with captures inside
  // a co_await expression.
  auto initiation = [this, sleeper](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    // The handler is move-only; keep it in shared storage so both the wake and the
    // cancellation path can reach it, whichever comes first.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    sleeper->resume = [shared, executor](bool wasCancelled) {
      asio::post(executor, [shared, wasCancelled]() mutable { (*shared)(wasCancelled); });
    };
    bool dueNow = false;
    {
      std::lock_guard lock(mutex_);
      // A zero-length sleep, or a deadline an advance has reached since it was computed, completes
      // here without joining the list.
      dueNow = sleeper->deadline <= now_;
      if (!dueNow) sleepers_.push_back(sleeper);
    }
    if (dueNow) {
      sleeper->fired = true;
      sleeper->resume(false);
      return;
    }
    if (slot.is_connected()) {
      slot.assign([this, sleeper](asio::cancellation_type) {
        {
          std::lock_guard lock(mutex_);
          if (sleeper->fired) return;
          sleeper->fired = true;
          std::erase(sleepers_, sleeper);
        }
        sleeper->resume(true);
      });
    }
  };
  const bool cancelled = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      std::move(initiation), asio::use_awaitable);
  if (cancelled) throw CancellationError();
}

void VirtualClock::advance(double seconds) {
  advanceTo(now() + std::max(seconds, 0.0));
}

void VirtualClock::advanceTo(double time) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, time);
    auto split = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                       [&](const auto& s) { return s->deadline > now_; });
    due.assign(split, sleepers_.end());
    sleepers_.erase(split, sleepers_.end());
    for (auto& s : due) s->fired = true;
  }
  // Sorted outside the lock by deadline, then id. For example, deadlines 5, 3, 3 with ids 0, 1, 2
  // wake as ids 1, 2, 0.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return a->deadline != b->deadline ? a->deadline < b->deadline : a->id < b->id;
  });
  wake(std::move(due));
}

void VirtualClock::wake(std::vector<std::shared_ptr<Sleeper>> due) {
  for (auto& s : due) s->resume(false);
}

std::size_t VirtualClock::pendingSleeps() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

double VirtualClock::nextDeadline() const {
  std::lock_guard lock(mutex_);
  double best = -1;
  for (const auto& s : sleepers_)
    if (best < 0 || s->deadline < best) best = s->deadline;
  return best;
}

}  // namespace tesk
