// An administrator has masked the tunnel service's units on this computer.
#pragma once

#include "TeskSupport/UserFacingError.hpp"

namespace tesk::platform {

// Thrown by the activation in place of the generic "unavailable": no password the member could
// give lifts an administrator's mask, so the window says whom to ask instead of "try again".
class ServiceDisabledFailure : public UserFacingError {
 public:
  static constexpr const char* text =
      "이 컴퓨터의 관리자가 VPN 서비스를 꺼 두었습니다. VPN을 사용하려면 이 컴퓨터의 관리자에게 "
      "VPN 서비스를 다시 켜 달라고 요청해주세요.";
  ServiceDisabledFailure() : UserFacingError(text) {}
};

}  // namespace tesk::platform
