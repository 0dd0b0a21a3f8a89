// Failures of an SSTP session's course: a message out of turn, an end, a deadline, the peer's
// close.
#pragma once

#include "TeskCore/sstp/SSTPKindError.hpp"

namespace tesk {

enum class SSTPSessionErrorKind {
  unexpectedMessage,
  closed,
  timeout,
  peerClosed,
};

class SSTPSessionError final : public SSTPKindError<SSTPSessionError, SSTPSessionErrorKind> {
 public:
  using enum SSTPSessionErrorKind;
  using SSTPKindError::SSTPKindError;
  static const char* describe(Kind kind) noexcept;
};

}  // namespace tesk
