// A single-use holder that hands its OVMaterial out at most once, to one caller.
#pragma once

#include <mutex>
#include <optional>

#include "TeskCore/openvpn/OVMaterial.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk {

// Serialised: calls from any thread run one at a time, so of two concurrent `consume` calls
// one gets the material and the other fails with ticketAlreadyUsed. Never refilled. Shared by
// reference (typically std::shared_ptr) between the admission, the coordinator and the tunnel.
class OVTicketLease {
 public:
  explicit OVTicketLease(std::optional<OVMaterial> material);
  OVTicketLease(const OVTicketLease&) = delete;
  OVTicketLease& operator=(const OVTicketLease&) = delete;

  // Empties the lease whatever follows, then returns the material when `now` (monotonic-clock
  // seconds) is finite and before its deadline. Throws OVFailure(ticketAlreadyUsed) when the
  // lease is already empty, OVFailure(expiredTicket) when the material has expired (it is
  // dropped, so a later call reports ticketAlreadyUsed).
  OVMaterial consume(double now);

  // Drops the material unused; never fails.
  void discard() noexcept;

  TESK_PRINTS_REDACTED(OVTicketLease, "OVTicketLease(<redacted>)")

 private:
  std::mutex mutex_;
  std::optional<OVMaterial> material_;
};

}  // namespace tesk
