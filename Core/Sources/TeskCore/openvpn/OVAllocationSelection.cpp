/*
 * Debug printer: selected shows its server id, the other two kinds print only their names.
 */
#include "TeskCore/openvpn/OVAllocationSelection.hpp"

#include <ostream>

namespace tesk {

std::ostream& operator<<(std::ostream& os, const OVAllocationSelection& selection) {
  switch (selection.kind) {
    case OVAllocationSelection::Kind::selected:
      return os << "selected(" << selection.serverID << ")";
    case OVAllocationSelection::Kind::wait:
      return os << "wait";
    case OVAllocationSelection::Kind::previousPending:
      return os << "previousPending";
  }
  // Reached only for a value outside the enumerators; nothing is printed then.
  return os;
}

}  // namespace tesk
