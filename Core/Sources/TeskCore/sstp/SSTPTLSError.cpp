/*
 * Maps each TLS transport failure kind to a fixed name that reads as type and case.
 */
#include "TeskCore/sstp/SSTPTLSError.hpp"

namespace tesk {

const char* SSTPTLSError::describe(Kind kind) noexcept {
  using enum SSTPTLSErrorKind;
  switch (kind) {
    case invalidConfiguration:
      return "SSTPTLSError.invalidConfiguration";
    case closed:
      return "SSTPTLSError.closed";
    case timeout:
      return "SSTPTLSError.timeout";
    case connectionFailed:
      return "SSTPTLSError.connectionFailed";
    case missingCertificate:
      return "SSTPTLSError.missingCertificate";
    case backpressure:
      return "SSTPTLSError.backpressure";
  }
  // Reached only for a value outside the listed kinds, such as one cast from an integer.
  return "SSTPTLSError";
}

}  // namespace tesk
