/*
 * Default bodies for the two non-pure members: the two-argument allocate forwards with recovery
 * false, and discardAllocation finishes at once without doing anything.
 */
#include "TeskCore/membership/OVCentralAllocationProviding.hpp"

namespace tesk {

Async<std::optional<OVAllocatedTarget>> OVCentralAllocationProviding::allocate(
    std::set<std::string> attempted, double deadline) {
  co_return co_await allocate(std::move(attempted), deadline, false);
}

Async<void> OVCentralAllocationProviding::discardAllocation(OVAllocatedTarget) {
  co_return;
}

}  // namespace tesk
