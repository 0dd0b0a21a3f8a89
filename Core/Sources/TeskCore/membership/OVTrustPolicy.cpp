/*
 * Writes a trust policy's enumerator name to a stream, or "unknown" for a value outside the
 * enumeration.
 */
#include "TeskCore/membership/OVTrustPolicy.hpp"

#include <ostream>

namespace tesk {

std::ostream& operator<<(std::ostream& os, OVTrustPolicy policy) {
  switch (policy) {
    case OVTrustPolicy::independentPins:
      return os << "independentPins";
    case OVTrustPolicy::centralHTTPS:
      return os << "centralHTTPS";
  }
  return os << "unknown";
}

}  // namespace tesk
