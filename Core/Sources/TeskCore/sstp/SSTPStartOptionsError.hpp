// Why start options handed to the tunnel side were refused.
#pragma once

#include "TeskCore/sstp/SSTPKindError.hpp"

namespace tesk {

enum class SSTPStartOptionsErrorKind {
  missingPayload,
  invalidEnvelope,
  invalidDeadline,
  wrongNode,
  clockDisagreement,
};

class SSTPStartOptionsError final
    : public SSTPKindError<SSTPStartOptionsError, SSTPStartOptionsErrorKind> {
 public:
  using enum SSTPStartOptionsErrorKind;
  using SSTPKindError::SSTPKindError;
  static const char* describe(Kind kind) noexcept;
};

}  // namespace tesk
