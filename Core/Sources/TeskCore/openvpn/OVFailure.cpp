/*
 * Builds each OVFailure's Korean user message, its log name and its printed code. The four coded
 * kinds end their message with a tag holding the code, such as OV-NATIVE-7; tunnelFailure also
 * asks OVNetworkStopCode for a detail sentence. The base UserFacingFailure receives kind, message
 * and code at construction, so the message is fixed once the object is built.
 */
#include "TeskCore/openvpn/OVFailure.hpp"

#include <ostream>
#include <stdexcept>

#include "TeskCore/openvpn/OVNetworkStopCode.hpp"

namespace tesk {

// Delegation first builds the failure with code 0, then the body rejects a coded kind, so
// OVFailure(Kind::nativeEngine) throws logic_error instead of yielding a coded failure with no
// code.
OVFailure::OVFailure(Kind kind) : OVFailure(kind, 0) {
  if (hasCode(kind)) throw std::logic_error("OVFailure kind needs a code");
}

// messageFor runs before the base is built, so an unknown kind throws here and no object is
// created.
OVFailure::OVFailure(Kind kind, std::int64_t code)
    : UserFacingFailure(kind, messageFor(kind, code), code) {}

bool OVFailure::hasCode(Kind kind) noexcept {
  // Must stay in step with the kinds whose messages include `decimal`; the code-less constructor
  // and printPayload both rely on this set.
  return kind == Kind::nativeEngine || kind == Kind::tunnelFailure || kind == Kind::admissionHTTP ||
         kind == Kind::transientTransport;
}

std::string OVFailure::messageFor(Kind kind, std::int64_t code) {
  // E.g. code 503 gives "503", so an admissionHTTP message ends with OV-HTTP-503.
  const std::string decimal = std::to_string(code);  // locale-independent for integers
  switch (kind) {
    case Kind::nativeEngine:
      return "OV 엔진 연결에 실패했습니다. (OV-NATIVE-" + decimal + ")";
    case Kind::tunnelFailure:
      // A code of the network set-up says what failed; every other keeps the plain text.
      if (const auto detail = OVNetworkStopCode::detail(code)) {
        return "VPN 터널을 시작하지 못했습니다. " + *detail + " (OV-START-" + decimal + ")";
      }
      return "VPN 터널을 시작하지 못했습니다. (OV-START-" + decimal + ")";
    case Kind::admissionHTTP:
      return "OV 연결 정보 발급에 실패했습니다. (OV-HTTP-" + decimal + ")";
    case Kind::transientTransport:
      return "서버 통신에 실패했습니다. (VPN-NET-" + decimal + ")";
    case Kind::unqualifiedServer:
      return "선택한 서버의 iOS OV 지원 확인이 필요합니다.";
    case Kind::invalidMaterial:
      return "OV 연결 정보를 확인하지 못했습니다. 다시 시도해주세요.";
    case Kind::expiredTicket:
      return "OV 연결 정보가 만료되었습니다. 다시 연결해주세요.";
    case Kind::ticketAlreadyUsed:
      return "이미 사용한 연결 정보입니다. 다시 연결해주세요.";
    case Kind::unavailable:
      return "OV 연결 정보를 가져오지 못했습니다. 다시 시도해주세요.";
    case Kind::unsupportedEngine:
      return "iOS OV 연결 엔진을 준비하고 있습니다.";
    case Kind::cleanupFailed:
      return "VPN 종료를 확인하지 못했습니다. 종료를 다시 시도해주세요.";
    case Kind::serverCapacityFull:
      return "서버 정원이 가득 찼습니다. 연결 가능한 다른 서버를 확인해주세요.";
    case Kind::connectionAttemptTimedOut:
      return "서버 연결 시간이 초과되었습니다.";
    case Kind::connectionAttemptsExhausted:
      return "연결 가능한 서버를 찾지 못했습니다. 잠시 후 다시 시도해주세요.";
  }
  // Reached only for a value outside the enumerators, since every case returns.
  throw std::logic_error("unknown OVFailure kind");
}

const char* OVFailure::name(Kind kind) noexcept {
  switch (kind) {
    case Kind::nativeEngine:
      return "nativeEngine";
    case Kind::tunnelFailure:
      return "tunnelFailure";
    case Kind::admissionHTTP:
      return "admissionHTTP";
    case Kind::transientTransport:
      return "transientTransport";
    case Kind::unqualifiedServer:
      return "unqualifiedServer";
    case Kind::invalidMaterial:
      return "invalidMaterial";
    case Kind::expiredTicket:
      return "expiredTicket";
    case Kind::ticketAlreadyUsed:
      return "ticketAlreadyUsed";
    case Kind::unavailable:
      return "unavailable";
    case Kind::unsupportedEngine:
      return "unsupportedEngine";
    case Kind::cleanupFailed:
      return "cleanupFailed";
    case Kind::serverCapacityFull:
      return "serverCapacityFull";
    case Kind::connectionAttemptTimedOut:
      return "connectionAttemptTimedOut";
    case Kind::connectionAttemptsExhausted:
      return "connectionAttemptsExhausted";
  }
  // Unlike messageFor, naming never throws; an out-of-range kind prints "unknown".
  return "unknown";
}

void OVFailure::printPayload(std::ostream& os, Kind kind, std::int64_t code) {
  // Code-less kinds print nothing; their stored code is always 0 through the delegating
  // constructor.
  if (hasCode(kind)) os << "(" << code << ")";
}

}  // namespace tesk
