/*
 * Converts raw system status values to cases and cases to their printed names.
 */
#include "TeskCore/openvpn/OVSystemStatus.hpp"

#include <ostream>

namespace tesk {

OVSystemStatus ovSystemStatusFromRaw(long long raw) noexcept {
  // Range check before the cast, since casting an out-of-range value would give an unnamed
  // enumerator; 6 or -1 become invalid.
  if (raw < 0 || raw > 5) return OVSystemStatus::invalid;
  return static_cast<OVSystemStatus>(raw);
}

const char* name(OVSystemStatus status) noexcept {
  switch (status) {
    case OVSystemStatus::invalid:
      return "invalid";
    case OVSystemStatus::disconnected:
      return "disconnected";
    case OVSystemStatus::connecting:
      return "connecting";
    case OVSystemStatus::connected:
      return "connected";
    case OVSystemStatus::reasserting:
      return "reasserting";
    case OVSystemStatus::disconnecting:
      return "disconnecting";
  }
  return "invalid";
}

std::ostream& operator<<(std::ostream& os, OVSystemStatus status) {
  return os << name(status);
}

}  // namespace tesk
