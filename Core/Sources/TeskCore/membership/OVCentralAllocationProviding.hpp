// The role of an admission provider that also asks the service which server to use.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "TeskCore/membership/OVAdmissionProviding.hpp"
#include "TeskCore/openvpn/OVAllocatedTarget.hpp"

namespace tesk {

class OVCentralAllocationProviding : public OVAdmissionProviding {
 public:
  using OVAdmissionProviding::admission;

  // A target chosen by the service, or none when it said to wait (the caller then ends its run
  // with OVAllocationFailure waiting). `attempted`: server ids already tried in this sequence;
  // `deadline`: the sequence's deadline in monotonic seconds.
  virtual Async<std::optional<OVAllocatedTarget>> allocate(std::set<std::string> attempted,
                                                           double deadline, bool recovery) = 0;
  // allocate() outside a recovery.
  Async<std::optional<OVAllocatedTarget>> allocate(std::set<std::string> attempted,
                                                   double deadline);
  // Admission for a target the latest allocate() returned; each target is admitted once.
  virtual Async<std::shared_ptr<OVTicketLease>> admission(OVAllocatedTarget target) = 0;
  // Forgets a target that will not be admitted. Never fails. Default: does nothing.
  virtual Async<void> discardAllocation(OVAllocatedTarget target);
};

}  // namespace tesk
