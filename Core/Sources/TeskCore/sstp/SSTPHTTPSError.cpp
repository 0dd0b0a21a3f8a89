/*
 * Gives each HTTPS handshake error kind its fixed description text. A value outside the four
 * listed kinds falls back to the bare type name.
 */
#include "TeskCore/sstp/SSTPHTTPSError.hpp"

namespace tesk {

const char* SSTPHTTPSError::describe(Kind kind) noexcept {
  using enum SSTPHTTPSErrorKind;
  switch (kind) {
    case invalidHost:
      return "SSTPHTTPSError.invalidHost";
    case invalidResponse:
      return "SSTPHTTPSError.invalidResponse";
    case limitExceeded:
      return "SSTPHTTPSError.limitExceeded";
    case closed:
      return "SSTPHTTPSError.closed";
  }
  return "SSTPHTTPSError";
}

}  // namespace tesk
