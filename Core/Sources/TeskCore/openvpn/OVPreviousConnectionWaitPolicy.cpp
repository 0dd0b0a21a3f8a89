/*
 * Implements the wait policy's checks against deadlines fixed at construction: only beginCall
 * changes anything, by counting requests.
 */
#include "TeskCore/openvpn/OVPreviousConnectionWaitPolicy.hpp"

#include <algorithm>
#include <cmath>

namespace tesk {

OVPreviousConnectionWaitPolicy::OVPreviousConnectionWaitPolicy(double startedAt,
                                                               double roundDeadline)
    : deadline(std::min(startedAt + maximumSeconds, roundDeadline)), roundDeadline(roundDeadline) {}

bool OVPreviousConnectionWaitPolicy::beginCall(double now) {
  if (!std::isfinite(now) || !std::isfinite(roundDeadline) || !(now < roundDeadline) ||
      calls >= maximumCalls) {
    return false;
  }
  ++calls;
  return true;
}

bool OVPreviousConnectionWaitPolicy::acceptsStartedResult(double now) const {
  return calls > 0 && std::isfinite(now) && now < roundDeadline && std::isfinite(roundDeadline);
}

bool OVPreviousConnectionWaitPolicy::canPause(double now) const {
  // Tests `deadline`, not `roundDeadline`: started at 0 with a round deadline of 30, a pause at
  // now 11 ends at 12, not before 12, so it is refused.
  return now + 1 < deadline && calls < maximumCalls;
}

}  // namespace tesk
