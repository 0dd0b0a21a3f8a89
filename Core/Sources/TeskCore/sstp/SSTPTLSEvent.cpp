/*
 * Prints a fixed text, so logging an event never shows its bytes.
 */
#include "TeskCore/sstp/SSTPTLSEvent.hpp"

#include <ostream>

namespace tesk {

std::ostream& operator<<(std::ostream& os, const SSTPTLSEvent&) {
  return os << "SSTPTLSEvent(redacted)";
}

}  // namespace tesk
