// Failures of the SSTP TLS connection, from set-up to the last write.
#pragma once

#include "TeskCore/sstp/SSTPKindError.hpp"

namespace tesk {

enum class SSTPTLSErrorKind {
  invalidConfiguration,
  closed,
  timeout,
  connectionFailed,
  missingCertificate,
  backpressure,
};

class SSTPTLSError final : public SSTPKindError<SSTPTLSError, SSTPTLSErrorKind> {
 public:
  using enum SSTPTLSErrorKind;
  using SSTPKindError::SSTPKindError;
  static const char* describe(Kind kind) noexcept;
};

}  // namespace tesk
