#include "TeskCore/openvpn/OVMonotonicClock.hpp"

#include "TeskCore/support/Clock.hpp"

namespace tesk {

double OVMonotonicClock::now() {
  return monotonicSeconds();
}

}  // namespace tesk
