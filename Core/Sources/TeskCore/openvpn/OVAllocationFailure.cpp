/*
 * Supplies the user-facing Korean message and the debug name for each allocation failure kind.
 * Only throttled carries a payload, the seconds, which appear both in its message and in its
 * printed form.
 */
#include "TeskCore/openvpn/OVAllocationFailure.hpp"

#include <ostream>
#include <stdexcept>

namespace tesk {

// Delegates with 0 seconds, then refuses throttled, whose message would otherwise show 0 seconds;
// throttled must come through the static throttled factory.
OVAllocationFailure::OVAllocationFailure(Kind kind) : OVAllocationFailure(kind, 0) {
  if (kind == Kind::throttled) throw std::logic_error("throttled needs its seconds");
}

OVAllocationFailure::OVAllocationFailure(Kind kind, std::int64_t seconds)
    : UserFacingFailure(kind, messageFor(kind, seconds), seconds) {}

// Only the throttled message embeds the seconds; for example, 30 becomes "30초" in the text. The
// other kinds use fixed sentences.
std::string OVAllocationFailure::messageFor(Kind kind, std::int64_t seconds) {
  switch (kind) {
    case Kind::throttled:
      return "요청이 많습니다. " + std::to_string(seconds) + "초 후 다시 시도해주세요.";
    case Kind::unavailable:
      return "중앙 연결 선택을 완료하지 못했습니다.";
    case Kind::rejected:
      return "중앙 연결 요청을 확인하지 못했습니다. 계정과 기기 권한을 확인해주세요.";
    case Kind::waiting:
      return "현재 연결 가능한 서버를 확인하지 못했습니다. 잠시 후 다시 시도해주세요.";
    case Kind::previousPending:
      return "이전 연결 정리를 기다리고 있습니다. 잠시 후 다시 연결해주세요.";
  }
  // Reached only for a value outside the declared enumerators.
  throw std::logic_error("unknown OVAllocationFailure kind");
}

const char* OVAllocationFailure::name(Kind kind) noexcept {
  switch (kind) {
    case Kind::throttled:
      return "throttled";
    case Kind::unavailable:
      return "unavailable";
    case Kind::rejected:
      return "rejected";
    case Kind::waiting:
      return "waiting";
    case Kind::previousPending:
      return "previousPending";
  }
  // name is noexcept, so an unknown value yields a placeholder instead of throwing.
  return "unknown";
}

// Prints nothing for the kinds without seconds, since their payload is always 0.
void OVAllocationFailure::printPayload(std::ostream& os, Kind kind, std::int64_t seconds) {
  if (kind == Kind::throttled) os << "(" << seconds << ")";
}

}  // namespace tesk
