// The failures of the notices service and the preview service, with their Korean messages.
#pragma once

#include <iosfwd>
#include <string_view>

#include "TeskSupport/UserFacingError.hpp"

namespace tesk {

// Equal by kind. A different type from MemberFailure even where the texts agree.
class ServiceFailure : public UserFacingError {
 public:
  enum class Kind { invalidCredentials, expired, deviceLimit, offline, invalidResponse };

  explicit ServiceFailure(Kind kind);

  Kind kind() const noexcept { return kind_; }
  static std::string_view messageFor(Kind kind) noexcept;
  static const char* name(Kind kind) noexcept;

  friend bool operator==(const ServiceFailure& a, const ServiceFailure& b) noexcept {
    return a.kind_ == b.kind_;
  }
  friend std::ostream& operator<<(std::ostream& os, const ServiceFailure& failure);
  friend void PrintTo(const ServiceFailure& failure, std::ostream* os) { *os << failure; }

 private:
  Kind kind_;
};

}  // namespace tesk
