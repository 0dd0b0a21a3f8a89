/*
 * Gives each OVInterruption its log name and streams it.
 */
#include "TeskCore/openvpn/OVInterruption.hpp"

#include <ostream>

namespace tesk {

const char* name(OVInterruption interruption) noexcept {
  switch (interruption) {
    case OVInterruption::transientTransport:
      return "transientTransport";
    case OVInterruption::networkChanged:
      return "networkChanged";
    case OVInterruption::sleepTransportLoss:
      return "sleepTransportLoss";
    case OVInterruption::blocked:
      return "blocked";
  }
  // An out-of-range value prints as blocked, in line with blocked being the catch-all for
  // unrecognised reasons.
  return "blocked";
}

std::ostream& operator<<(std::ostream& os, OVInterruption interruption) {
  return os << name(interruption);
}

}  // namespace tesk
