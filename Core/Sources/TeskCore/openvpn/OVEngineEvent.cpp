/*
 * Turns raw native event numbers into OVEngineEvent and prints events for logs.
 */
#include "TeskCore/openvpn/OVEngineEvent.hpp"

#include <ostream>

namespace tesk {

std::optional<OVEngineEvent> ovEngineEvent(std::int64_t raw) {
  // The range check lets the cast rely on the enumerators being exactly 1 through 5.
  if (raw < 1 || raw > 5) return std::nullopt;
  return static_cast<OVEngineEvent>(raw);
}

std::ostream& operator<<(std::ostream& os, OVEngineEvent event) {
  switch (event) {
    case OVEngineEvent::connecting:
      return os << "connecting";
    case OVEngineEvent::connected:
      return os << "connected";
    case OVEngineEvent::reconnecting:
      return os << "reconnecting";
    case OVEngineEvent::disconnected:
      return os << "disconnected";
    case OVEngineEvent::error:
      return os << "error";
  }
  // Only a value outside the enumerators reaches this, printed by number, e.g. event(7).
  return os << "event(" << static_cast<std::int32_t>(event) << ")";
}

}  // namespace tesk
