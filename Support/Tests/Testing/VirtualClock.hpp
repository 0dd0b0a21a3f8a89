#pragma once
// A clock for tests: time moves only when the test advances it.

#include <cstddef>
#include <mutex>
#include <vector>

#include "TeskSupport/Clock.hpp"
#include "TeskSupport/UniqueFunction.hpp"

namespace tesk {

// Sleeps end only when advance() or advanceTo() moves time to or past their deadline; each then
// resumes on the sleeping task's executor (the test runs that executor to see the effect).
// Cancelling a sleeping task ends its sleep with CancellationError. Thread-safe.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(double start = 1000.0) : now_(start) {}
  ~VirtualClock() override;

  double now() const override;
  Async<void> sleep(double seconds) override;

  // Moves time forward by `seconds` and wakes every sleep whose deadline has come, earliest first.
  void advance(double seconds);
  void advanceTo(double time);
  // How many sleeps are waiting; lets a test wait until a task has reached its sleep.
  std::size_t pendingSleeps() const;
  // The earliest deadline of a waiting sleep, or a negative value when none waits.
  double nextDeadline() const;

 private:
  struct Sleeper;
  void wake(std::vector<std::shared_ptr<Sleeper>> due);

  mutable std::mutex mutex_;
  double now_;
  unsigned long long nextId_ = 0;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace tesk
