// Why SSTP connection details could not be issued or used, each with its Korean message.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string_view>

#include "TeskSupport/UserFacingError.hpp"

namespace tesk {

// Told apart by kind only; the message is fixed per kind and carries no server text.
class SSTPAdmissionError final : public UserFacingError {
 public:
  enum class Kind { invalidMaterial, unavailable, expired, alreadyConsumed, unsupportedNode };
  using enum Kind;

  explicit SSTPAdmissionError(Kind kind);

  Kind kind() const noexcept { return kind_; }

  static std::string_view messageFor(Kind kind) noexcept;
  static const char* name(Kind kind) noexcept;

  friend bool operator==(const SSTPAdmissionError& a, const SSTPAdmissionError& b) noexcept {
    return a.kind_ == b.kind_;
  }
  // "SSTPAdmissionError.expired".
  friend std::ostream& operator<<(std::ostream& os, const SSTPAdmissionError& error);
  friend void PrintTo(const SSTPAdmissionError& error, std::ostream* os) { *os << error; }

 private:
  Kind kind_;
};

}  // namespace tesk

template <>
struct std::hash<tesk::SSTPAdmissionError> {
  std::size_t operator()(const tesk::SSTPAdmissionError& error) const noexcept {
    return static_cast<std::size_t>(error.kind());
  }
};
