/*
 * Maps each error kind to its fixed description text.
 */
#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {

const char* SSTPPPPError::describe(Kind kind) noexcept {
  using enum SSTPPPPErrorKind;
  switch (kind) {
    case malformed:
      return "SSTPPPPError.malformed";
    case unsupportedAuthentication:
      return "SSTPPPPError.unsupportedAuthentication";
    case authenticationMismatch:
      return "SSTPPPPError.authenticationMismatch";
    case cryptoFailed:
      return "SSTPPPPError.cryptoFailed";
  }
  // Reached only for a value outside the enumerators, which gets the bare type name.
  return "SSTPPPPError";
}

}  // namespace tesk
