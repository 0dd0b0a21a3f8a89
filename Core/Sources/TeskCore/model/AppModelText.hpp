// The model's fixed texts and how failures become the messages it publishes.
#pragma once

#include <exception>
#include <string>

namespace tesk::model_text {

// inline constexpr gives the whole program one object per name, however many units include this
// header; each points at a fixed UTF-8 literal that is shown to the member as written.
inline constexpr const char* loginFallback = "로그인에 실패했습니다. 다시 시도해주세요.";
// Whatever its name says, this text asks the member to check the user id or the password, not only
// the password.
inline constexpr const char* emptyPassword = "아이디 또는 비밀번호를 확인해주세요.";
inline constexpr const char* storageReadWarning =
    "자동 로그인 정보를 읽지 못했습니다. 직접 로그인해주세요.";
inline constexpr const char* storageWriteWarning =
    "로그인했지만 자동 로그인 설정을 저장하지 못했습니다.";
inline constexpr const char* forcedLogout =
    "기기 관리 또는 이용 권한 변경으로 로그아웃되었습니다. 다시 로그인해주세요.";
inline constexpr const char* accessEndStopFailed =
    "이용 권한이 변경됐지만 VPN 종료를 확인하지 못했습니다. 종료를 다시 시도해주세요.";
inline constexpr const char* logoutFailed =
    "VPN 종료 또는 로그아웃 처리를 완료하지 못했습니다. 다시 시도해주세요.";
inline constexpr const char* noticeFailed = "공지를 불러오지 못했습니다. 다시 시도해주세요.";
inline constexpr const char* connectionLost =
    "VPN 연결이 중단되었습니다. 연결 상태를 확인하고 다시 시도해주세요.";
inline constexpr const char* membershipExpired =
    "이용 기간이 만료되었습니다. 이용권 안내를 확인해주세요.";
inline constexpr const char* membershipUnknown =
    "이용 기간을 확인하지 못했습니다. 관리자에게 문의해주세요.";
inline constexpr const char* networkChangedDuringAttempt =
    "네트워크가 변경되어 연결 시도를 중단했습니다. 다시 연결해주세요.";
// The shortest of the connection texts: it only says the VPN connection failed and gives no advice
// on what to do next.
inline constexpr const char* connectionFallback = "VPN 연결에 실패했습니다.";
// This text and failoverFailed both end by telling the member to check the network and then
// connect by hand.
inline constexpr const char* recoveriesExceeded =
    "자동 재연결 횟수를 초과했습니다. 네트워크를 확인한 뒤 직접 연결해주세요.";
inline constexpr const char* noOtherServer =
    "재연결할 다른 서버가 없습니다. 직접 다시 연결해주세요.";
inline constexpr const char* failoverFailed =
    "자동 재연결을 완료하지 못했습니다. 네트워크를 확인한 뒤 직접 연결해주세요.";

// The Korean message of a failure that carries one (UserFacingError), else `fallback`.
std::string messageOr(std::exception_ptr error, const std::string& fallback);

}  // namespace tesk::model_text
