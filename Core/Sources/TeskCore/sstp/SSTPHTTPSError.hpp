// Failures of the SSTP HTTPS handshake: a host the request cannot carry, a reply that is refused.
#pragma once

#include "TeskCore/sstp/SSTPKindError.hpp"

namespace tesk {

enum class SSTPHTTPSErrorKind {
  invalidHost,
  invalidResponse,
  limitExceeded,
  closed,
};

class SSTPHTTPSError final : public SSTPKindError<SSTPHTTPSError, SSTPHTTPSErrorKind> {
 public:
  using enum SSTPHTTPSErrorKind;
  using SSTPKindError::SSTPKindError;
  static const char* describe(Kind kind) noexcept;
};

}  // namespace tesk
