/*
 * Gives each attempt of a connection sequence at most 15 s: with a deadline 20 s away it gives 15,
 * with 4 s left it gives 4, and with a passed deadline it gives 0.
 */
#include "TeskCore/openvpn/OVCentralConnectionBudget.hpp"

#include <algorithm>
#include <cmath>

namespace tesk {

double OVCentralConnectionBudget::freshAttemptSeconds(double now, double roundDeadline) {
  if (!std::isfinite(now) || !std::isfinite(roundDeadline)) return 0;
  return std::max(0.0, std::min(roundDeadline - now, maximumAttemptSeconds));
}

}  // namespace tesk
