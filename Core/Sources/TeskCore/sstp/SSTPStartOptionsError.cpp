/*
 * Maps each refusal kind of the tunnel's start options to a fixed name that reads as type and
 * case.
 */
#include "TeskCore/sstp/SSTPStartOptionsError.hpp"

namespace tesk {

const char* SSTPStartOptionsError::describe(Kind kind) noexcept {
  using enum SSTPStartOptionsErrorKind;
  switch (kind) {
    case missingPayload:
      return "SSTPStartOptionsError.missingPayload";
    case invalidEnvelope:
      return "SSTPStartOptionsError.invalidEnvelope";
    case invalidDeadline:
      return "SSTPStartOptionsError.invalidDeadline";
    case wrongNode:
      return "SSTPStartOptionsError.wrongNode";
    case clockDisagreement:
      return "SSTPStartOptionsError.clockDisagreement";
  }
  // Reached only for a value outside the listed kinds, such as one cast from an integer.
  return "SSTPStartOptionsError";
}

}  // namespace tesk
