/*
 * Tests how SSTP error values present themselves. Each admission error kind has fixed Korean text
 * ending in its own SSTP-A code, and that text must come back the same from message() and what()
 * through the UserFacingError base. Other error types compare by kind and print as Type.kind, and
 * SSTPStartExpiry clamps its overdue seconds.
 */
#include <gtest/gtest.h>

#include <string>

#include "TeskCore/sstp/SSTPAdmissionError.hpp"
#include "TeskCore/sstp/SSTPFramingError.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPPPPReceiveFailure.hpp"
#include "TeskCore/sstp/SSTPStartExpiry.hpp"
#include "TeskSupport/UserFacingError.hpp"

namespace tesk {
namespace {

// Each text is compared exactly, and a failure is labelled with the kind's name.
TEST(SSTPAdmissionErrorTest, KoreanTextsByteForByte) {
  struct Case {
    SSTPAdmissionError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {SSTPAdmissionError::unsupportedNode,
       "서버 목록에서 서울1 SSTP 지원 정보를 확인하지 못했습니다. (SSTP-A01)"},
      {SSTPAdmissionError::invalidMaterial,
       "발급된 SSTP 연결 정보의 형식이나 서버가 일치하지 않습니다. (SSTP-A02)"},
      {SSTPAdmissionError::unavailable, "SSTP 연결 정보를 발급받지 못했습니다. (SSTP-A03)"},
      {SSTPAdmissionError::expired, "SSTP 연결 정보가 만료됐습니다. 다시 연결해주세요. (SSTP-A04)"},
      {SSTPAdmissionError::alreadyConsumed,
       "사용한 SSTP 연결 정보입니다. 다시 연결해주세요. (SSTP-A05)"},
  };
  for (const auto& c : cases) {
    const SSTPAdmissionError error(c.kind);
    // Reading through the base-class reference checks that the UserFacingError view gives the same
    // text as the error itself.
    const UserFacingError& shown = error;
    EXPECT_EQ(shown.message(), c.text) << SSTPAdmissionError::name(c.kind);
    EXPECT_STREQ(shown.what(), c.text);
  }
}

TEST(SSTPErrorTest, KindsCompareAndPrintTheirNames) {
  EXPECT_EQ(SSTPPPPError(SSTPPPPError::malformed), SSTPPPPError(SSTPPPPError::malformed));
  EXPECT_NE(SSTPPPPError(SSTPPPPError::malformed), SSTPPPPError(SSTPPPPError::cryptoFailed));
  EXPECT_EQ(testing::PrintToString(SSTPFramingError(SSTPFramingError::bufferLimit)),
            "SSTPFramingError.bufferLimit");
  EXPECT_EQ(testing::PrintToString(SSTPAdmissionError(SSTPAdmissionError::expired)),
            "SSTPAdmissionError.expired");
  // A receive failure keeps the numeric code it was built with and puts that code into its what()
  // text.
  EXPECT_EQ(SSTPPPPReceiveFailure(301).code(), 301);
  EXPECT_STREQ(SSTPPPPReceiveFailure(301).what(), "SSTPPPPReceiveFailure(code: 301)");
}

// Overdue seconds are clamped into 0 through 999: 2000 becomes 999 and -3 becomes 0.
TEST(SSTPStartExpiryTest, OverdueSecondsStayWithin0To999) {
  EXPECT_EQ(SSTPStartExpiry(0).overdueSeconds(), 0);
  EXPECT_EQ(SSTPStartExpiry(999).overdueSeconds(), 999);
  EXPECT_EQ(SSTPStartExpiry(2000).overdueSeconds(), 999);
  EXPECT_EQ(SSTPStartExpiry(-3).overdueSeconds(), 0);
}

}  // namespace
}  // namespace tesk
