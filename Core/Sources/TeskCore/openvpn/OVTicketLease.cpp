/*
 * Both operations empty the material under the mutex, so once either has run, every later consume
 * finds nothing and throws ticketAlreadyUsed.
 */
#include "TeskCore/openvpn/OVTicketLease.hpp"

#include <cmath>
#include <utility>

#include "TeskCore/openvpn/OVFailure.hpp"

namespace tesk {

OVTicketLease::OVTicketLease(std::optional<OVMaterial> material) : material_(std::move(material)) {}

OVMaterial OVTicketLease::consume(double now) {
  std::optional<OVMaterial> taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::exchange(material_, std::nullopt);
  }
  if (!taken) throw OVFailure(OVFailure::Kind::ticketAlreadyUsed);
  if (!std::isfinite(now) || !(now < taken->deadline)) {
    throw OVFailure(OVFailure::Kind::expiredTicket);
  }
  return std::move(*taken);
}

void OVTicketLease::discard() noexcept {
  std::optional<OVMaterial> dropped;
  {
    std::lock_guard lock(mutex_);
    // The material is destroyed when `dropped` leaves scope, after the lock has been released.
    dropped.swap(material_);
  }
}

}  // namespace tesk
