/*
 * Maps each VaultFailureKind to a fixed Korean message and a stable name, and builds each failure
 * from its kind's message.
 */
#include "TeskCore/membership/VaultFailure.hpp"

#include <string>

namespace tesk {

VaultFailure::VaultFailure(Kind kind) : UserFacingFailure(kind, std::string(messageFor(kind))) {}

std::string_view VaultFailure::messageFor(Kind kind) noexcept {
  switch (kind) {
    case Kind::unavailable:
      return "보안 저장소에 접근하지 못했습니다. 기기를 잠금 해제한 뒤 다시 시도해주세요.";
    case Kind::invalidData:
      return "저장된 로그인 정보를 확인하지 못했습니다.";
    case Kind::consentRequired:
      return "저장 로그인 선택이 필요합니다.";
  }
  // Reached only for a value outside the enumerators; it falls back to the `unavailable` text.
  return "보안 저장소에 접근하지 못했습니다. 기기를 잠금 해제한 뒤 다시 시도해주세요.";
}

const char* VaultFailure::name(Kind kind) noexcept {
  switch (kind) {
    case Kind::unavailable:
      return "unavailable";
    case Kind::invalidData:
      return "invalidData";
    case Kind::consentRequired:
      return "consentRequired";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

}  // namespace tesk
