// The limit on automatic recoveries: at most two in any 300 seconds.
#pragma once

#include <optional>
#include <vector>

namespace tesk {

// A value the application model keeps for its lifetime, on the main thread: asked before each
// automatic recovery, cleared by the user's connection toggle. Times are monotonic seconds.
struct OVRecoveryBudget {
  std::vector<double> events;  // recoveries granted within the last 300 s
  std::optional<double> last;  // the latest accepted `now`

  // False for a `now` that is not finite, negative or earlier than `last` (nothing changes).
  // Otherwise moves `last` to `now`, forgets events 300 s old or older, and grants (recording
  // `now`) unless two events remain.
  bool consume(double now);
  void clear();
};

}  // namespace tesk
