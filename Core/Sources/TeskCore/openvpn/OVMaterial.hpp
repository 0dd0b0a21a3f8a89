// The admitted material for one OpenVPN session: profile, session name, ticket and deadline.
#pragma once

#include <string>

#include "TeskSupport/Redacted.hpp"

namespace tesk {

// Holds a secret (the ticket, sent as the OpenVPN password): every printer shows only
// "OVMaterial(<redacted>)". Deliberately has no ==.
struct OVMaterial {
  std::string serverID;     // the id of the node the ticket was issued for
  std::string profile;      // the OpenVPN client profile text
  std::string sessionName;  // sent as the OpenVPN user name
  std::string ticket;       // the 43-character admission ticket, sent as the password
  double deadline = 0;      // monotonic-clock seconds after which the ticket must not be used

  // Succeeds when `now` (monotonic-clock seconds) is finite and strictly before `deadline`;
  // otherwise throws OVFailure(expiredTicket).
  void checkFresh(double now) const;
  // The same against OVMonotonicClock::now().
  void checkFresh() const;

  TESK_PRINTS_REDACTED(OVMaterial, "OVMaterial(<redacted>)")
};

}  // namespace tesk
