/*
 * Pins the user-facing text, the printed form, equality and position of the membership, OpenVPN,
 * allocation and vault failure families. Each test builds failures through their constructors or
 * named factories, then compares message(), what(), gtest's printed output or operator== against
 * fixed values. A changed string, kind order or payload rule therefore shows up here first. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/ServiceFailure.hpp"
#include "TeskCore/membership/VaultFailure.hpp"
#include "TeskCore/openvpn/OVAllocationFailure.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"

namespace tesk {
namespace {

// Every user-facing text of the membership and OpenVPN failures, byte for byte.
TEST(FailureMessagesTest, EveryKoreanMessageIsExact) {
  using M = MemberFailure::Kind;
  using S = ServiceFailure::Kind;
  using O = OVFailure::Kind;
  // Every message is built first and then compared in one loop, so a wrong entry does not stop the
  // rest from being checked. Any edit to a message's wording, punctuation or spacing must be
  // copied into this table.
  const std::vector<std::pair<std::string, std::string>> table = {
      {MemberFailure::deviceLimit({}).message(),
       "기기 한도를 초과했습니다. 로그아웃할 기기를 직접 선택해주세요."},
      {MemberFailure(M::usernameFormatting).message(),
       "아이디 문자 사이에 공백 또는 숨은 문자가 있습니다. 영문 키보드로 다시 입력해주세요."},
      {MemberFailure(M::invalidInput).message(), "입력한 계정 정보를 확인해주세요."},
      {MemberFailure(M::invalidResponse).message(), "회원 서버 응답을 확인하지 못했습니다."},
      {MemberFailure(M::invalidCredentials).message(), "아이디 또는 비밀번호를 확인해주세요."},
      {MemberFailure(M::accessDenied).message(), "이 계정 또는 기기의 이용 권한을 확인해주세요."},
      {MemberFailure(M::rateLimited).message(), "요청이 많습니다. 잠시 후 다시 시도해주세요."},
      {MemberFailure(M::serviceUnavailable).message(),
       "회원 서버에 연결하지 못했습니다. 다시 시도해주세요."},
      {MemberFailure(M::deviceListChanged).message(),
       "기기 목록이 변경됐습니다. 다시 로그인하여 확인해주세요."},
      {MemberFailure(M::deviceRevoked).message(),
       "이 기기의 이용 권한이 회수됐습니다. 다시 로그인해주세요."},
      {MemberFailure(M::confirmationRequired).message(), "선택한 기기의 로그아웃을 확인해주세요."},
      {MemberFailure(M::currentDevice).message(), "현재 기기는 내 계정의 로그아웃을 사용해주세요."},
      {MemberFailure(M::transportNotVerified).message(),
       "iOS 연결 방식과 서버 지원 확인이 필요합니다."},
      {MemberFailure(M::directoryUnavailable).message(),
       "서버 목록을 확인하지 못했습니다. 다시 로그인해주세요."},
      {MemberFailure(M::noAvailableServers).message(),
       "현재 이용 가능한 서버가 없습니다. 관리자에게 문의해주세요."},

      {ServiceFailure(S::invalidCredentials).message(), "아이디 또는 비밀번호를 확인해주세요."},
      {ServiceFailure(S::expired).message(), "이용 기간이 만료되었습니다."},
      {ServiceFailure(S::deviceLimit).message(),
       "등록 가능한 기기 수를 초과했습니다. 자동으로 다른 기기를 로그아웃하지 않습니다."},
      {ServiceFailure(S::offline).message(), "네트워크 연결을 확인하고 다시 시도해주세요."},
      {ServiceFailure(S::invalidResponse).message(), "서버 응답을 확인하지 못했습니다."},

      {OVFailure::nativeEngine(7).message(), "OV 엔진 연결에 실패했습니다. (OV-NATIVE-7)"},
      {OVFailure::tunnelFailure(-12).message(), "VPN 터널을 시작하지 못했습니다. (OV-START--12)"},
      // The network set-up's codes say what failed; the codes around them keep the plain text.
      {OVFailure::tunnelFailure(5101).message(),
       "VPN 터널을 시작하지 못했습니다. 다른 VPN이나 프로그램이 사용 중인 네트워크 경로가 "
       "있습니다. 그 프로그램의 연결을 끊은 뒤 다시 연결해주세요. (OV-START-5101)"},
      {OVFailure::tunnelFailure(5102).message(),
       "VPN 터널을 시작하지 못했습니다. 다른 프로그램이 같은 이름(teskvpn)의 방화벽 테이블을 "
       "사용 중입니다. 그 프로그램을 종료한 뒤 다시 연결해주세요. (OV-START-5102)"},
      {OVFailure::tunnelFailure(5103).message(),
       "VPN 터널을 시작하지 못했습니다. 이전 연결이 남긴 네트워크 설정을 되돌리지 못했습니다. "
       "컴퓨터를 다시 시작한 뒤 다시 연결해주세요. (OV-START-5103)"},
      {OVFailure::tunnelFailure(5104).message(),
       "VPN 터널을 시작하지 못했습니다. 이 컴퓨터의 다른 연결이 네트워크 설정을 사용 중입니다. "
       "그 연결을 끊은 뒤 다시 연결해주세요. (OV-START-5104)"},
      {OVFailure::tunnelFailure(5009).message(),
       "VPN 터널을 시작하지 못했습니다. 네트워크 설정 중 '라우팅' 단계에서 실패했습니다. 다시 "
       "연결해주세요. (OV-START-5009)"},
      {OVFailure::tunnelFailure(5000).message(), "VPN 터널을 시작하지 못했습니다. (OV-START-5000)"},
      {OVFailure::tunnelFailure(5012).message(), "VPN 터널을 시작하지 못했습니다. (OV-START-5012)"},
      {OVFailure::tunnelFailure(104).message(), "VPN 터널을 시작하지 못했습니다. (OV-START-104)"},
      {OVFailure::admissionHTTP(503).message(), "OV 연결 정보 발급에 실패했습니다. (OV-HTTP-503)"},
      {OVFailure::transientTransport(0).message(), "서버 통신에 실패했습니다. (VPN-NET-0)"},
      {OVFailure(O::unqualifiedServer).message(), "선택한 서버의 iOS OV 지원 확인이 필요합니다."},
      {OVFailure(O::invalidMaterial).message(),
       "OV 연결 정보를 확인하지 못했습니다. 다시 시도해주세요."},
      {OVFailure(O::expiredTicket).message(), "OV 연결 정보가 만료되었습니다. 다시 연결해주세요."},
      {OVFailure(O::ticketAlreadyUsed).message(),
       "이미 사용한 연결 정보입니다. 다시 연결해주세요."},
      {OVFailure(O::unavailable).message(),
       "OV 연결 정보를 가져오지 못했습니다. 다시 시도해주세요."},
      {OVFailure(O::unsupportedEngine).message(), "iOS OV 연결 엔진을 준비하고 있습니다."},
      {OVFailure(O::cleanupFailed).message(),
       "VPN 종료를 확인하지 못했습니다. 종료를 다시 시도해주세요."},
      {OVFailure(O::serverCapacityFull).message(),
       "서버 정원이 가득 찼습니다. 연결 가능한 다른 서버를 확인해주세요."},
      {OVFailure(O::connectionAttemptTimedOut).message(), "서버 연결 시간이 초과되었습니다."},
      {OVFailure(O::connectionAttemptsExhausted).message(),
       "연결 가능한 서버를 찾지 못했습니다. 잠시 후 다시 시도해주세요."},
  };
  // EXPECT_EQ does not abort, so several wrong messages are all reported in one run.
  for (const auto& [actual, expected] : table) EXPECT_EQ(actual, expected);
}

// The failure is thrown as the derived type and caught through the UserFacingError base, so this
// checks that the base's what() returns the message the derived type built.
TEST(FailureMessagesTest, WhatShowsTheMessageThroughTheBase) {
  try {
    // The payload 7 reappears in the code suffix of the expected text.
    throw OVFailure::nativeEngine(7);
  } catch (const UserFacingError& error) {
    // EXPECT_STREQ because what() returns a C string; EXPECT_EQ on two C strings would compare
    // pointers, not text.
    EXPECT_STREQ(error.what(), "OV 엔진 연결에 실패했습니다. (OV-NATIVE-7)");
    // message() and what() must agree, so either can be shown to the user.
    EXPECT_EQ(error.message(), error.what());
  }
}

// deviceLimit carries a device list that the message ignores but that operator== compares element
// by element and in order.
TEST(FailureMessagesTest, DeviceLimitTextIgnoresTheListButEqualityDoesNot) {
  // The two devices differ in ID, platform and the optional third field, so equality can tell them
  // apart.
  const RegisteredDevice a{1, "ios", std::nullopt, false};
  const RegisteredDevice b{2, "macos", "2026-01-01", false};
  // 256 copies of one device: the message stays the same however long the list is.
  const std::vector<RegisteredDevice> many(256, a);
  EXPECT_EQ(MemberFailure::deviceLimit(many).message(), MemberFailure::deviceLimit({}).message());
  EXPECT_EQ(MemberFailure::deviceLimit({a, b}), MemberFailure::deviceLimit({a, b}));
  // The same two devices in reverse order are unequal, so equality compares the sequence, not the
  // set.
  EXPECT_NE(MemberFailure::deviceLimit({a, b}), MemberFailure::deviceLimit({b, a}));
  // Even with an empty list, deviceLimit differs from another kind, so the kind takes part in
  // equality.
  EXPECT_NE(MemberFailure::deviceLimit({}), MemberFailure(MemberFailure::Kind::invalidInput));
  // Same text, different kinds: the types are told apart.
  EXPECT_EQ(MemberFailure(MemberFailure::Kind::invalidCredentials).message(),
            ServiceFailure(ServiceFailure::Kind::invalidCredentials).message());
}

// OVFailure equality covers both kind and payload, and position() gives each kind a fixed index.
TEST(FailureMessagesTest, OVFailureEqualityAndPositions) {
  EXPECT_EQ(OVFailure::nativeEngine(7), OVFailure::nativeEngine(7));
  EXPECT_NE(OVFailure::nativeEngine(7), OVFailure::nativeEngine(8));
  // The same payload 7 under two kinds is unequal: the kind is compared, not only the number.
  EXPECT_NE(OVFailure::nativeEngine(7), OVFailure::tunnelFailure(7));
  EXPECT_EQ(OVFailure::nativeEngine(7).position(), 0);
  EXPECT_EQ(OVFailure::transientTransport(1).position(), 3);
  EXPECT_EQ(OVFailure(OVFailure::Kind::connectionAttemptsExhausted).position(), 13);
  // The type supplies its own printing, so gtest shows "<type>.<kind>(<payload>)" on a failed
  // comparison rather than a raw byte dump.
  EXPECT_EQ(testing::PrintToString(OVFailure::admissionHTTP(429)), "OVFailure.admissionHTTP(429)");
}

// Every family prints as "<type>.<kind>", with its payload only after the kinds that carry one,
// and a payload takes part in equality.
TEST(FailureMessagesTest, EachFamilyPrintsItsKindAndPayloadAndComparesBoth) {
  // One device listed twice; the printed form reports only the count, "2 devices", not the
  // entries.
  const RegisteredDevice device{1, "ios", std::nullopt, false};
  const std::vector<std::pair<std::string, std::string>> printed = {
      {testing::PrintToString(OVFailure::tunnelFailure(-3)), "OVFailure.tunnelFailure(-3)"},
      {testing::PrintToString(OVFailure(OVFailure::Kind::unavailable)), "OVFailure.unavailable"},
      {testing::PrintToString(OVAllocationFailure::throttled(30)),
       "OVAllocationFailure.throttled(30)"},
      {testing::PrintToString(OVAllocationFailure(OVAllocationFailure::Kind::waiting)),
       "OVAllocationFailure.waiting"},
      {testing::PrintToString(MemberFailure::deviceLimit({device, device})),
       "MemberFailure.deviceLimit(2 devices)"},
      {testing::PrintToString(MemberFailure(MemberFailure::Kind::rateLimited)),
       "MemberFailure.rateLimited"},
      {testing::PrintToString(ServiceFailure(ServiceFailure::Kind::offline)),
       "ServiceFailure.offline"},
      {testing::PrintToString(VaultFailure(VaultFailure::Kind::consentRequired)),
       "VaultFailure.consentRequired"},
  };
  // Each printed string is checked separately, so one mismatch does not hide the others.
  for (const auto& [actual, expected] : printed) EXPECT_EQ(actual, expected);

  // throttled carries a number of seconds, and equality compares it: 30 and 31 differ.
  EXPECT_EQ(OVAllocationFailure::throttled(30), OVAllocationFailure::throttled(30));
  EXPECT_NE(OVAllocationFailure::throttled(30), OVAllocationFailure::throttled(31));
  // seconds() returns the payload given to throttled.
  EXPECT_EQ(OVAllocationFailure::throttled(30).seconds(), 30);
  // A kind that carries no payload reports 0 seconds instead of failing.
  EXPECT_EQ(OVAllocationFailure(OVAllocationFailure::Kind::rejected).seconds(), 0);
  // These VaultFailure values carry no payload, so the kind alone makes them unequal.
  EXPECT_NE(VaultFailure(VaultFailure::Kind::unavailable),
            VaultFailure(VaultFailure::Kind::invalidData));
  // Two values of the same payload-free kind compare equal.
  EXPECT_EQ(ServiceFailure(ServiceFailure::Kind::expired),
            ServiceFailure(ServiceFailure::Kind::expired));
  // What a generic catch shows is the Korean message.
  const OVAllocationFailure throttled = OVAllocationFailure::throttled(30);
  // A base reference bound to the concrete value: what() through it still yields the derived text,
  // with the 30 from throttled(30) spelled into the message.
  const UserFacingError& shown = throttled;
  // The expected text holds the seconds count, so the message is built from the payload and is not
  // a fixed string.
  EXPECT_STREQ(shown.what(), "요청이 많습니다. 30초 후 다시 시도해주세요.");
  // Compared by content, because message() is a string object and what() a C string.
  EXPECT_EQ(shown.message(), shown.what());
}

}  // namespace
}  // namespace tesk
