// Why SSTP connection details could not be issued or used, each with its Korean message.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "TeskSupport/UserFacingFailure.hpp"

namespace tesk {

enum class SSTPAdmissionErrorKind {
  invalidMaterial,
  unavailable,
  expired,
  alreadyConsumed,
  unsupportedNode
};

// Told apart by kind only; the message is fixed per kind and carries no server text. Prints as
// "SSTPAdmissionError.expired".
class SSTPAdmissionError final
    : public UserFacingFailure<SSTPAdmissionError, SSTPAdmissionErrorKind> {
 public:
  using enum SSTPAdmissionErrorKind;
  static constexpr const char* typeName = "SSTPAdmissionError";

  explicit SSTPAdmissionError(Kind kind);

  static std::string_view messageFor(Kind kind) noexcept;
  static const char* name(Kind kind) noexcept;
};

}  // namespace tesk

template <>
struct std::hash<tesk::SSTPAdmissionError> {
  std::size_t operator()(const tesk::SSTPAdmissionError& error) const noexcept {
    return static_cast<std::size_t>(error.kind());
  }
};
