/*
 * Maps a stop code to the user-facing sentence that explains it. The four named causes get fixed
 * messages, and any other code is read as stepBase plus a one-based step number into the local
 * table of step names.
 */
#include "TeskCore/openvpn/OVNetworkStopCode.hpp"

#include <iterator>

namespace tesk {

std::optional<std::string> OVNetworkStopCode::detail(std::int64_t code) {
  switch (code) {
    case foreignRoute:
      return "다른 VPN이나 프로그램이 사용 중인 네트워크 경로가 있습니다. 그 프로그램의 연결을 "
             "끊은 뒤 다시 연결해주세요.";
    case foreignPacketFilter:
      return "다른 프로그램이 같은 이름(teskvpn)의 방화벽 테이블을 사용 중입니다. 그 프로그램을 "
             "종료한 뒤 다시 연결해주세요.";
    case unrestoredNetwork:
      return "이전 연결이 남긴 네트워크 설정을 되돌리지 못했습니다. 컴퓨터를 다시 시작한 뒤 다시 "
             "연결해주세요.";
    case networkInUseElsewhere:
      return "이 컴퓨터의 다른 연결이 네트워크 설정을 사용 중입니다. 그 연결을 끊은 뒤 다시 "
             "연결해주세요.";
    default:
      break;
  }
  // The steps of the service's network set-up, by their number.
  static constexpr const char* steps[] = {
      "연결 설정 확인", "터널 장치",        "복구 기록", "터널 MTU", "터널 주소", "터널 활성화",
      "서버 경로 확인", "트래픽 차단 규칙", "라우팅",    "DNS 설정", "설정 해제"};
  // For example, code 5003 gives step 3, the table's third name (index 2). Codes 5000 and 5012
  // give steps 0 and 12, which fall outside the table and return no text.
  const std::int64_t step = code - stepBase;
  if (step < 1 || step > static_cast<std::int64_t>(std::size(steps))) return std::nullopt;
  return std::string("네트워크 설정 중 '") + steps[step - 1] +
         "' 단계에서 실패했습니다. 다시 연결해주세요.";
}

}  // namespace tesk
