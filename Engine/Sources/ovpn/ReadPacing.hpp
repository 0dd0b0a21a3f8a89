// When a reader under sustained load should pause before reading again, so
// that the loop wakes once per many packets instead of once per one or two.
#pragma once

#include <cstddef>
#include <optional>

#include "ovpn/ReliableLayer.hpp"

namespace ovpn {

// I/O-free; times come in from the caller. A reader that keeps finding data
// shortly after it last did is on a busy stream that the peer fills faster
// than we wake up for it: instead of waiting for readiness (a thread wake-up
// costs about as much as handling a packet, and a busy stream wakes it for
// every packet or two) it then reads every kPause, until kBusyGap passes
// without data. Idle traffic and a lone packet are read at once, so pacing
// costs latency only while a stream is busy, and at most kPause. Polls end on
// a common grid of kPause steps, so that the readers of one loop wake up
// together.
class ReadPacing {
 public:
  static constexpr Duration kPause = std::chrono::microseconds(250);
  // Data closer together than this means a busy stream (more than about
  // 2,000 arrivals a second: below that, polling would wake the loop more
  // often than the packets do).
  static constexpr Duration kBusyGap = std::chrono::microseconds(500);

  // After a read that found `bytes` (0: nothing was waiting; `full`: it
  // filled the reader's buffer): when to read next without waiting for
  // readiness, or nothing to read again at once (`full`) or wait for
  // readiness.
  std::optional<TimePoint> afterRead(TimePoint now, std::size_t bytes, bool full);

 private:
  TimePoint lastData_{};
  bool data_ = false;
};

}  // namespace ovpn
