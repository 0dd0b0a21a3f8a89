// The one error of every PPP layer: a broken rule, an unwanted authentication, a server that failed
// to prove the password, a failed crypto primitive.
#pragma once

#include "TeskCore/sstp/SSTPKindError.hpp"

namespace tesk {

enum class SSTPPPPErrorKind {
  malformed,
  unsupportedAuthentication,
  authenticationMismatch,
  cryptoFailed,
};

class SSTPPPPError final : public SSTPKindError<SSTPPPPError, SSTPPPPErrorKind> {
 public:
  using enum SSTPPPPErrorKind;
  using SSTPKindError::SSTPKindError;
  static const char* describe(Kind kind) noexcept;
};

}  // namespace tesk
