// The time each attempt of a central-allocation connection sequence is given.
#pragma once

namespace tesk {

struct OVCentralConnectionBudget {
  static constexpr double maximumAttemptSeconds = 15;

  // The smaller of (roundDeadline - now) and 15, never below 0; 0 when either time is not
  // finite. Monotonic-clock seconds.
  static double freshAttemptSeconds(double now, double roundDeadline);
};

}  // namespace tesk
