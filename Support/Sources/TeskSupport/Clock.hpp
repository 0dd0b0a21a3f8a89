#pragma once
// The time source of deadlines and waits: monotonic seconds that keep counting across suspend.

#include "TeskSupport/Executor.hpp"

namespace tesk {

// Seconds on CLOCK_BOOTTIME: never decreases, counts time the machine spent asleep, and is the
// same reading in every process of the machine, so a deadline taken in one process can be checked
// in another. Unaffected by changes of the wall clock.
double monotonicSeconds();

class Clock {
 public:
  virtual ~Clock() = default;
  // The current reading in seconds (see monotonicSeconds()).
  virtual double now() const = 0;
  // Suspends the calling task for `seconds` (negative or NaN counts as zero). Throws
  // CancellationError at once when the task is already cancelled, or when it is cancelled while
  // it sleeps.
  virtual Async<void> sleep(double seconds) = 0;
};

// The real clock: monotonicSeconds() and asio timers on the calling task's executor.
class SystemClock final : public Clock {
 public:
  double now() const override;
  Async<void> sleep(double seconds) override;

  // One shared instance; the clock holds no state.
  static SystemClock& shared();
};

}  // namespace tesk
