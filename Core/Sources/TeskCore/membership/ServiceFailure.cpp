/*
 * Maps each ServiceFailureKind to a fixed Korean message and a stable name, and builds each
 * failure from its kind's message.
 */
#include "TeskCore/membership/ServiceFailure.hpp"

#include <string>

namespace tesk {

ServiceFailure::ServiceFailure(Kind kind)
    : UserFacingFailure(kind, std::string(messageFor(kind))) {}

std::string_view ServiceFailure::messageFor(Kind kind) noexcept {
  switch (kind) {
    case Kind::invalidCredentials:
      return "아이디 또는 비밀번호를 확인해주세요.";
    case Kind::expired:
      return "이용 기간이 만료되었습니다.";
    case Kind::deviceLimit:
      return "등록 가능한 기기 수를 초과했습니다. 자동으로 다른 기기를 로그아웃하지 않습니다.";
    case Kind::offline:
      return "네트워크 연결을 확인하고 다시 시도해주세요.";
    case Kind::invalidResponse:
      return "서버 응답을 확인하지 못했습니다.";
  }
  // Reached only for a value outside the enumerators, such as a cast integer; it falls back to the
  // invalidResponse text.
  return "서버 응답을 확인하지 못했습니다.";
}

const char* ServiceFailure::name(Kind kind) noexcept {
  switch (kind) {
    case Kind::invalidCredentials:
      return "invalidCredentials";
    case Kind::expired:
      return "expired";
    case Kind::deviceLimit:
      return "deviceLimit";
    case Kind::offline:
      return "offline";
    case Kind::invalidResponse:
      return "invalidResponse";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

}  // namespace tesk
