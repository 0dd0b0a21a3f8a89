// The packaged tunnel service does not serve on this computer, and the member could not start it.
#pragma once

#include "TeskSupport/UserFacingError.hpp"

namespace tesk::platform {

// Thrown by the activation in place of the generic "unavailable": the package keeps the service's
// socket listening, so one that is not was stopped by an administrator (or is broken), and a
// member who cannot give an administrator's password cannot start it again; the window says whom
// to ask instead of "try again". Also for a service that listens but refuses every hello (say, its
// network state's lock cannot be taken): only an administrator mends that too.
class ServiceNotRunningFailure : public UserFacingError {
 public:
  static constexpr const char* text =
      "이 컴퓨터에서 VPN 서비스가 실행되고 있지 않아 연결할 수 없습니다. 이 컴퓨터의 관리자에게 "
      "VPN 서비스를 다시 켜 달라고 요청해주세요.";
  ServiceNotRunningFailure() : UserFacingError(text) {}
};

}  // namespace tesk::platform
