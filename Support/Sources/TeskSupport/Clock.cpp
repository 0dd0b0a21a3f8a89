/*
 * Implements the real clock: CLOCK_BOOTTIME readings in seconds, and sleeps on an asio
 * steady_timer that report cancellation as CancellationError.
 */
#include "TeskSupport/Clock.hpp"

#include <time.h>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>

#include "TeskSupport/Cancellation.hpp"

namespace tesk {

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  // Seconds plus nanoseconds as a fraction: 5 s and 250000000 ns read as 5.25.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double SystemClock::now() const {
  return monotonicSeconds();
}

Async<void> SystemClock::sleep(double seconds) {
  // Checked first, so a cancelled task throws even for a zero sleep.
  co_await checkCancellation();
  // The negated test also returns at once for NaN.
  if (!(seconds > 0)) co_return;
  // Clamp absurd values so the duration conversion cannot overflow (about 31 years).
  const double clamped = std::min(seconds, 1e9);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(clamped)));
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const asio::system_error& e) {
    // A cancelled timer wait completes with operation_aborted; other timer errors pass through
    // unchanged.
    if (e.code() == asio::error::operation_aborted) throw CancellationError();
    throw;
  }
}

SystemClock& SystemClock::shared() {
  static SystemClock clock;
  return clock;
}

}  // namespace tesk
