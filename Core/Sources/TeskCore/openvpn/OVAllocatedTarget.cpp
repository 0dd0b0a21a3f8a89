/*
 * Debug printer in the form OVAllocatedTarget(serverID, binding, previousWaitSeconds), using the
 * binding's own printer.
 */
#include "TeskCore/openvpn/OVAllocatedTarget.hpp"

#include <ostream>

namespace tesk {

std::ostream& operator<<(std::ostream& os, const OVAllocatedTarget& target) {
  return os << "OVAllocatedTarget(" << target.serverID << ", " << target.binding << ", "
            << target.previousWaitSeconds << ")";
}

}  // namespace tesk
