// How long an allocation keeps asking while the member's previous connection is being released.
#pragma once

#include <cstdint>

namespace tesk {

// Times are monotonic-clock seconds. The allocation counts one call per "server-allocate"
// request, so at most 10 requests go out within 12 s of the start (and never past the round).
struct OVPreviousConnectionWaitPolicy {
  static constexpr std::int64_t maximumCalls = 10;
  static constexpr double maximumSeconds = 12;

  std::int64_t calls = 0;
  double deadline = 0;       // the smaller of start + 12 s and the round's deadline
  double roundDeadline = 0;  // the deadline of the whole connection sequence

  OVPreviousConnectionWaitPolicy(double startedAt, double roundDeadline);

  // Counts a call and returns true, unless `now` or the round's deadline is not finite, `now` is
  // not before the round's deadline, or 10 calls were made.
  bool beginCall(double now);
  // True when a call was made and `now` is finite and before the (finite) round's deadline.
  bool acceptsStartedResult(double now) const;
  // True when a 1 s pause ends before `deadline` and fewer than 10 calls were made.
  bool canPause(double now) const;

  friend bool operator==(const OVPreviousConnectionWaitPolicy&,
                         const OVPreviousConnectionWaitPolicy&) = default;
};

}  // namespace tesk
