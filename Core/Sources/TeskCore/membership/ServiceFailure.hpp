// The failures of the notices service and the preview service, with their Korean messages.
#pragma once

#include <string_view>

#include "TeskSupport/UserFacingFailure.hpp"

namespace tesk {

enum class ServiceFailureKind {
  invalidCredentials,
  expired,
  deviceLimit,
  offline,
  invalidResponse
};

// Equal by kind. A different type from MemberFailure even where the texts agree.
class ServiceFailure : public UserFacingFailure<ServiceFailure, ServiceFailureKind> {
 public:
  static constexpr const char* typeName = "ServiceFailure";

  explicit ServiceFailure(Kind kind);

  static std::string_view messageFor(Kind kind) noexcept;
  static const char* name(Kind kind) noexcept;
};

}  // namespace tesk
