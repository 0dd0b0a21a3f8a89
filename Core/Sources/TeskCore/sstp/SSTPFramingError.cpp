/*
 * Gives each framing error kind its fixed description text, with a generic fallback for a value
 * outside the enumeration.
 */
#include "TeskCore/sstp/SSTPFramingError.hpp"

namespace tesk {

const char* SSTPFramingError::describe(Kind kind) noexcept {
  using enum SSTPFramingErrorKind;
  switch (kind) {
    case invalidPacket:
      return "SSTPFramingError.invalidPacket";
    case bufferLimit:
      return "SSTPFramingError.bufferLimit";
  }
  return "SSTPFramingError";
}

}  // namespace tesk
