/*
 * Reads the monotonic seconds used for every OpenVPN deadline.
 */
#include "TeskCore/openvpn/OVMonotonicClock.hpp"

#include "TeskSupport/Clock.hpp"

namespace tesk {

double OVMonotonicClock::now() {
  return monotonicSeconds();
}

}  // namespace tesk
