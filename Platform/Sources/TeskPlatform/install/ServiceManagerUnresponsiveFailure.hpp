// systemd, or the installed tunnel service itself, did not answer the application in time.
#pragma once

#include "TeskSupport/UserFacingError.hpp"

namespace tesk::platform {

// Thrown by the activation in place of the generic "unavailable": the computer's service manager
// hangs, or the tunnel service took the connection and said nothing (stopped or stuck), which no
// retry of the connect and no password mends; a restart of the computer does.
class ServiceManagerUnresponsiveFailure : public UserFacingError {
 public:
  static constexpr const char* text =
      "이 컴퓨터의 VPN 서비스 또는 서비스 관리자(systemd)가 응답하지 않아 VPN 연결을 준비하지 "
      "못했습니다. 컴퓨터를 다시 시작한 뒤 다시 연결해주세요.";
  ServiceManagerUnresponsiveFailure() : UserFacingError(text) {}
};

}  // namespace tesk::platform
