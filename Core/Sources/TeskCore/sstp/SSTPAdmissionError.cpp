/*
 * Maps each admission failure kind to a fixed user-facing message, coded SSTP-A01 to SSTP-A05, and
 * to a stable name used when the error is printed.
 */
#include "TeskCore/sstp/SSTPAdmissionError.hpp"

#include <string>

namespace tesk {

SSTPAdmissionError::SSTPAdmissionError(Kind kind)
    : UserFacingFailure(kind, std::string(messageFor(kind))) {}

std::string_view SSTPAdmissionError::messageFor(Kind kind) noexcept {
  switch (kind) {
    case Kind::invalidMaterial:
      return "발급된 SSTP 연결 정보의 형식이나 서버가 일치하지 않습니다. (SSTP-A02)";
    case Kind::unavailable:
      return "SSTP 연결 정보를 발급받지 못했습니다. (SSTP-A03)";
    case Kind::expired:
      return "SSTP 연결 정보가 만료됐습니다. 다시 연결해주세요. (SSTP-A04)";
    case Kind::alreadyConsumed:
      return "사용한 SSTP 연결 정보입니다. 다시 연결해주세요. (SSTP-A05)";
    case Kind::unsupportedNode:
      return "서버 목록에서 서울1 SSTP 지원 정보를 확인하지 못했습니다. (SSTP-A01)";
  }
  // Reached only for a value outside the enum, such as a cast integer. It falls back to the A03
  // message used for unavailable.
  return "SSTP 연결 정보를 발급받지 못했습니다. (SSTP-A03)";
}

const char* SSTPAdmissionError::name(Kind kind) noexcept {
  switch (kind) {
    case Kind::invalidMaterial:
      return "invalidMaterial";
    case Kind::unavailable:
      return "unavailable";
    case Kind::expired:
      return "expired";
    case Kind::alreadyConsumed:
      return "alreadyConsumed";
    case Kind::unsupportedNode:
      return "unsupportedNode";
  }
  // Names use the same fallback: an out-of-range kind prints as "unknown".
  return "unknown";
}

}  // namespace tesk
