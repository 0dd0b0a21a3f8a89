// The tunnel service refuses this desktop session although its installation admitted the member.
#pragma once

#include "TeskSupport/UserFacingError.hpp"

namespace tesk::platform {

// Thrown by the activation in place of the generic "unavailable", so the window says what to do.
class ServiceAdmissionFailure : public UserFacingError {
 public:
  static constexpr const char* text =
      "VPN 서비스가 아직 이 계정의 연결을 허용하지 않습니다. 로그아웃한 뒤 다시 로그인하고 "
      "연결해주세요. 그래도 안 되면 관리자에게 이 계정을 teskvpn 그룹에 추가해 달라고 "
      "요청해주세요.";
  ServiceAdmissionFailure() : UserFacingError(text) {}
};

}  // namespace tesk::platform
