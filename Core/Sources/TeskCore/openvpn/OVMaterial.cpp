/*
 * Enforces the ticket deadline of an admitted material.
 */
#include "TeskCore/openvpn/OVMaterial.hpp"

#include <cmath>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVMonotonicClock.hpp"

namespace tesk {

void OVMaterial::checkFresh(double now) const {
  // A time equal to the deadline already counts as expired, e.g. deadline 100 and now 100 throws.
  if (!std::isfinite(now) || !(now < deadline)) throw OVFailure(OVFailure::Kind::expiredTicket);
}

void OVMaterial::checkFresh() const {
  checkFresh(OVMonotonicClock::now());
}

}  // namespace tesk
