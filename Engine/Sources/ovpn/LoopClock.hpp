// The clock of a client's loop: the steady clock, or one a test holds still and moves by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ovpn {

// Meets the chrono clock requirements, so asio's waitable timers run on it. Its time points are
// the steady clock's (the layers take TimePoint), and it is the steady clock unless a Hold exists:
// then it stands at the hold's time and moves only when the holder moves it. The session's
// deadlines (retransmits, push requests, the handshake window and a job's grace, keepalive, the
// previous data key's end, the connection time-out) run on it; the transport's and the tunnel
// descriptor's read pacing, the EXIT linger and a host's clock_tick() stay on the steady clock.
struct LoopClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;

  // For tests; at most one at a time in a process, made and ended while no client loop runs.
  // From its making to its end the clock stands still (at the steady clock's time when made).
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Moves the clock forward by `by`, then waits until every client loop that runs has run what
    // became due (the handlers of its timers whose time came); false when one did not within
    // `patience`.
    bool advance(duration by, std::chrono::milliseconds patience);
    time_point time() const { return now(); }
  };

  // A client loop's waker, called after each move of a held clock (never while the clock is not
  // held), under the clock's lock: it must only hand `settled` to the loop, which calls it once it
  // has run what was due. addWaker returns 0 (nothing registered) while the clock is not held;
  // removeWaker(0) does nothing. After removeWaker returns, the waker is not called again.
  using Waker = std::function<void(std::function<void()> settled)>;
  static std::uint64_t addWaker(Waker waker);
  static void removeWaker(std::uint64_t id);
};

}  // namespace ovpn
