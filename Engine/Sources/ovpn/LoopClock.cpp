/*
 * Keeps one process-wide held-clock state that now() consults: while a Hold lives, now() returns
 * the stored ticks, otherwise the steady clock. advance() adds to the ticks and bumps a move
 * counter, then marks every registered waker as waiting. It hands each waker a settled callback
 * and waits until all have settled or been removed. A settle from an earlier move is ignored by
 * comparing the move number it captured.
 */
#include "ovpn/LoopClock.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace ovpn {
namespace {

// One static state, never freed: a loop that reads the clock while a hold ends reads valid memory.
struct HeldClock {
  std::atomic<bool> held{false};
  std::atomic<LoopClock::rep> ticks{0};  // the held time since the steady clock's epoch
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::uint64_t, LoopClock::Waker> wakers;
  std::uint64_t nextId = 1;
  std::uint64_t move = 0;           // counts the holder's moves
  std::set<std::uint64_t> waiting;  // wakers that have not settled the latest move
};

HeldClock& heldClock() {
  static HeldClock clock;
  return clock;
}

}  // namespace

LoopClock::time_point LoopClock::now() noexcept {
  HeldClock& c = heldClock();
  if (c.held.load(std::memory_order_acquire)) {
    return time_point(duration(c.ticks.load(std::memory_order_acquire)));
  }
  return std::chrono::steady_clock::now();
}

LoopClock::Hold::Hold() {
  HeldClock& c = heldClock();
  // ticks is stored before held is set with release order, so a now() that sees held reads the
  // hold's time.
  c.ticks.store(std::chrono::steady_clock::now().time_since_epoch().count());
  c.held.store(true, std::memory_order_release);
}

LoopClock::Hold::~Hold() {
  HeldClock& c = heldClock();
  std::lock_guard lock(c.mutex);
  c.held.store(false, std::memory_order_release);
  c.waiting.clear();
}

bool LoopClock::Hold::advance(duration by, std::chrono::milliseconds patience) {
  HeldClock& c = heldClock();
  std::unique_lock lock(c.mutex);
  c.ticks.fetch_add(by.count(), std::memory_order_acq_rel);
  const std::uint64_t move = ++c.move;
  c.waiting.clear();
  for (const auto& [id, waker] : c.wakers) c.waiting.insert(id);
  for (const auto& [id, waker] : c.wakers) {
    // The callback captures this move's number: if it runs after a newer move, c.move differs and
    // nothing is erased, so a late settle never counts for that move.
    waker([&c, id = id, move] {
      std::lock_guard settledLock(c.mutex);
      if (c.move == move && c.waiting.erase(id) > 0) c.cv.notify_all();
    });
  }
  // With no waker registered, waiting is empty and this returns true at once.
  return c.cv.wait_for(lock, patience, [&c] { return c.waiting.empty(); });
}

std::uint64_t LoopClock::addWaker(Waker waker) {
  HeldClock& c = heldClock();
  std::lock_guard lock(c.mutex);
  // Registration is refused while no Hold exists, and the 0 returned makes removeWaker do nothing.
  if (!c.held.load(std::memory_order_acquire)) return 0;
  const std::uint64_t id = c.nextId++;
  c.wakers.emplace(id, std::move(waker));
  return id;
}

void LoopClock::removeWaker(std::uint64_t id) {
  if (id == 0) return;
  HeldClock& c = heldClock();
  std::lock_guard lock(c.mutex);
  c.wakers.erase(id);
  // Removing a waker that still owes a settle counts as settling, so advance does not wait out its
  // patience for a loop that has gone.
  if (c.waiting.erase(id) > 0) c.cv.notify_all();
}

}  // namespace ovpn
