/*
 * Builds MemberFailure values and supplies the fixed parts UserFacingFailure shows: the Korean
 * user message, the kind's name and the extra output after the name. Only the deviceLimit factory
 * passes a device list to the private constructor; the public constructor always passes an empty
 * one.
 */
#include "TeskCore/membership/MemberFailure.hpp"

#include <ostream>

namespace tesk {

// Delegates with an empty list, so even a deviceLimit built this way carries no devices.
MemberFailure::MemberFailure(Kind kind) : MemberFailure(kind, {}) {}

MemberFailure::MemberFailure(Kind kind, std::vector<RegisteredDevice> devices)
    : UserFacingFailure(kind, std::string(messageFor(kind)), std::move(devices)) {}

MemberFailure MemberFailure::deviceLimit(std::vector<RegisteredDevice> devices) {
  return MemberFailure(Kind::deviceLimit, std::move(devices));
}

std::string_view MemberFailure::messageFor(Kind kind) noexcept {
  // The switch names all fifteen kinds. The return after it is reached only by a value outside the
  // enumeration, and it reuses the invalidResponse text.
  switch (kind) {
    case Kind::deviceLimit:
      return "기기 한도를 초과했습니다. 로그아웃할 기기를 직접 선택해주세요.";
    case Kind::usernameFormatting:
      return "아이디 문자 사이에 공백 또는 숨은 문자가 있습니다. 영문 키보드로 다시 입력해주세요.";
    case Kind::invalidInput:
      return "입력한 계정 정보를 확인해주세요.";
    case Kind::invalidResponse:
      return "회원 서버 응답을 확인하지 못했습니다.";
    case Kind::invalidCredentials:
      return "아이디 또는 비밀번호를 확인해주세요.";
    case Kind::accessDenied:
      return "이 계정 또는 기기의 이용 권한을 확인해주세요.";
    case Kind::rateLimited:
      return "요청이 많습니다. 잠시 후 다시 시도해주세요.";
    case Kind::serviceUnavailable:
      return "회원 서버에 연결하지 못했습니다. 다시 시도해주세요.";
    case Kind::deviceListChanged:
      return "기기 목록이 변경됐습니다. 다시 로그인하여 확인해주세요.";
    case Kind::deviceRevoked:
      return "이 기기의 이용 권한이 회수됐습니다. 다시 로그인해주세요.";
    case Kind::confirmationRequired:
      return "선택한 기기의 로그아웃을 확인해주세요.";
    case Kind::currentDevice:
      return "현재 기기는 내 계정의 로그아웃을 사용해주세요.";
    case Kind::transportNotVerified:
      return "iOS 연결 방식과 서버 지원 확인이 필요합니다.";
    case Kind::directoryUnavailable:
      return "서버 목록을 확인하지 못했습니다. 다시 로그인해주세요.";
    case Kind::noAvailableServers:
      return "현재 이용 가능한 서버가 없습니다. 관리자에게 문의해주세요.";
  }
  return "회원 서버 응답을 확인하지 못했습니다.";
}

const char* MemberFailure::name(Kind kind) noexcept {
  // Returns the enumerator's own spelling; "unknown" only for a value outside the enumeration.
  switch (kind) {
    case Kind::deviceLimit:
      return "deviceLimit";
    case Kind::usernameFormatting:
      return "usernameFormatting";
    case Kind::invalidInput:
      return "invalidInput";
    case Kind::invalidResponse:
      return "invalidResponse";
    case Kind::invalidCredentials:
      return "invalidCredentials";
    case Kind::accessDenied:
      return "accessDenied";
    case Kind::rateLimited:
      return "rateLimited";
    case Kind::serviceUnavailable:
      return "serviceUnavailable";
    case Kind::deviceListChanged:
      return "deviceListChanged";
    case Kind::deviceRevoked:
      return "deviceRevoked";
    case Kind::confirmationRequired:
      return "confirmationRequired";
    case Kind::currentDevice:
      return "currentDevice";
    case Kind::transportNotVerified:
      return "transportNotVerified";
    case Kind::directoryUnavailable:
      return "directoryUnavailable";
    case Kind::noAvailableServers:
      return "noAvailableServers";
  }
  return "unknown";
}

void MemberFailure::printPayload(std::ostream& os, Kind kind,
                                 const std::vector<RegisteredDevice>& devices) {
  // Only the count is printed, never a device's fields; other kinds print nothing.
  if (kind == Kind::deviceLimit) os << "(" << devices.size() << " devices)";
}

}  // namespace tesk
