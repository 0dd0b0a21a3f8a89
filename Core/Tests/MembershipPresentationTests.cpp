/*
 * Checks the membership helpers against fixed inputs: MemberExpiry's parser and day counter,
 * MembershipPresentation's mapping from an optional MemberProfile to a status and its display
 * texts, the approved PlanOption list, and the OfficialLinks URLs. Every time-dependent check
 * measures against the single instant kNow, so no result depends on the real clock. The
 * presentation table passes each profile through MembershipPresentation::make and then compares
 * both the result and each text read from it, so one row fixes the decision and its wording
 * together.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "TeskCore/membership/MemberExpiry.hpp"
#include "TeskCore/membership/MembershipPresentation.hpp"
#include "TeskCore/membership/OfficialLinks.hpp"
#include "TeskCore/membership/PlanOption.hpp"

namespace tesk {
namespace {

using namespace std::chrono;
using Status = MembershipPresentation::Status;

// Builds a UTC instant as the date's midnight from sys_days plus the given hour, minute and
// second, so utc(y, m, d, 23, 59, 59) is one second before the next day's midnight.
WallTime utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return WallTime(sys_days(year{y} / month{m} / day{d})) + hours(h) + minutes(mi) + seconds(s);
}

// Noon UTC; the "expiry exactly now" and "time without zone is UTC" rows depend on this being
// exactly 12:00:00.
const WallTime kNow = utc(2026, 6, 1, 12);

// An empty optional stands for an absent field; the table expects either absence to end in
// needsReview, as does a device limit of 0.
MemberProfile profile(std::optional<std::string> expiresAt, std::optional<std::int64_t> days,
                      std::int64_t deviceLimit = 2) {
  return MemberProfile{"member", deviceLimit, std::move(expiresAt), days};
}

// Each accepted text maps to one exact instant. An offset is taken away to reach UTC
// (23:59:59+09:00 becomes 14:59:59Z, 00:30:00-01:30 becomes 02:00:00Z), a bare date is midnight, a
// zoneless time is read as UTC, and a fraction keeps up to six digits.
TEST(MemberExpiryTest, ReadsTheAcceptedForms) {
  const std::pair<const char*, WallTime> accepted[] = {
      {"2026-12-31T23:59:59Z", utc(2026, 12, 31, 23, 59, 59)},
      {"2026-12-31T23:59:59+09:00", utc(2026, 12, 31, 14, 59, 59)},
      {"2026-12-31T00:30:00-01:30", utc(2026, 12, 31, 2, 0, 0)},
      {"2026-12-31T23:59:59.5Z", utc(2026, 12, 31, 23, 59, 59) + milliseconds(500)},
      {"2026-12-31", utc(2026, 12, 31)},
      {"2026-12-31 23:59:59", utc(2026, 12, 31, 23, 59, 59)},
      {"2026-12-31T23:59:59", utc(2026, 12, 31, 23, 59, 59)},
      {"2026-12-31T23:59:59.123456", utc(2026, 12, 31, 23, 59, 59) + microseconds(123456)},
      {"2024-02-29", utc(2024, 2, 29)},
      {"9999-12-31", utc(9999, 12, 31)},
  };
  for (const auto& [text, time] : accepted) EXPECT_EQ(MemberExpiry::parse(text), time) << text;
}

// Refused: impossible calendar dates, year zero, hour 24 and second 60, a zone after a
// space-separated time, other field orders or separators, unpadded fields, a seventh fractional
// digit, missing seconds, surrounding whitespace, an offset without a colon, a lower-case z,
// non-ASCII digits, the empty text and a text too long.
TEST(MemberExpiryTest, RefusesEverythingElse) {
  // A valid 27-byte timestamp padded with 38 blanks; the assertion keeps the total at 65 if the
  // literal is edited.
  const std::string longText = "2026-12-31T23:59:59.123456Z" + std::string(38, ' ');  // 65 bytes
  ASSERT_EQ(longText.size(), 65u);
  for (const std::string& text : {
           std::string("2026-02-30"),
           std::string("2025-02-29"),
           std::string("2026-13-01"),
           std::string("2026-00-10"),
           std::string("0000-01-01"),
           std::string("2026-12-31 23:59:59Z"),  // space before the time and a zone
           std::string("31-12-2026"),
           std::string("2026/12/31"),
           std::string("2026-1-31"),
           std::string("2026-12-31T24:00:00"),
           std::string("2026-12-31T23:60:00"),
           std::string("2026-12-31T23:59:60Z"),
           std::string("2026-12-31T23:59:59.1234567"),
           std::string("2026-12-31T23:59"),
           std::string("2026-12-31T"),
           std::string("2026-12-31\n"),
           std::string(" 2026-12-31"),
           std::string("2026-12-31T23:59:59+0900"),
           std::string("2026-12-31T23:59:59z"),
           std::string("\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA6-12-31"),  // Arabic-Indic digits
           std::string(""),
           longText,
       }) {
    EXPECT_EQ(MemberExpiry::parse(text), std::nullopt) << text;
  }
}

// The count rounds up to whole started days and stops at zero: 1 second left gives 1, exactly 24
// hours gives 1, 24 hours plus 1 second gives 2, and an expiry at or before now gives 0.
TEST(MemberExpiryTest, RemainingDaysCountsStartedDays) {
  EXPECT_EQ(MemberExpiry::remainingDays(kNow, kNow), 0);
  EXPECT_EQ(MemberExpiry::remainingDays(kNow - seconds(1), kNow), 0);
  EXPECT_EQ(MemberExpiry::remainingDays(kNow + seconds(1), kNow), 1);
  EXPECT_EQ(MemberExpiry::remainingDays(kNow + hours(24), kNow), 1);
  EXPECT_EQ(MemberExpiry::remainingDays(kNow + hours(24) + seconds(1), kNow), 2);
}

// Missing fields, a device limit of 0 or an unreadable expiry give needsReview with no days or
// date. A readable expiry still ahead with a positive count is active, and in this table only
// counts of 3 and 1 bring a reminder. A count of 0 or below, or an expiry at or before kNow, is
// expired with 0 days even when the count is 5, while the shown date stays the expiry's date part.
// A zoneless 11:59:59 is expired only if read as UTC; read in a zone behind UTC it would still lie
// ahead of noon.
TEST(MembershipPresentationTest, CasesTable) {
  struct Case {
    const char* name;
    std::optional<MemberProfile> profile;
    MembershipPresentation expected;
    const char* daysText;
    const char* expiryText;
    std::optional<std::string> reminder;
  };
  // What every needsReview row expects: the status with neither a day count nor an expiry date.
  const MembershipPresentation review{Status::needsReview, std::nullopt, std::nullopt};
  const char* kReview = "관리자 확인 필요";
  const char* kReviewExpiry = "만료일 · 관리자 확인 필요";
  const Case cases[] = {
      {"no profile", std::nullopt, review, kReview, kReviewExpiry, std::nullopt},
      {"device limit 0", profile("2026-12-31", 10, 0), review, kReview, kReviewExpiry,
       std::nullopt},
      {"no expiry", profile(std::nullopt, 10), review, kReview, kReviewExpiry, std::nullopt},
      {"no day count", profile("2026-12-31", std::nullopt), review, kReview, kReviewExpiry,
       std::nullopt},
      {"impossible date", profile("2026-02-30", 10), review, kReview, kReviewExpiry, std::nullopt},
      {"day first", profile("31-12-2026", 10), review, kReview, kReviewExpiry, std::nullopt},
      {"space and zone", profile("2026-12-31 23:59:59Z", 10), review, kReview, kReviewExpiry,
       std::nullopt},
      {"65 bytes", profile("2026-12-31" + std::string(55, '0'), 10), review, kReview, kReviewExpiry,
       std::nullopt},
      {"active 10",
       profile("2026-12-31", 10),
       {Status::active, 10, "2026-12-31"},
       "사용 가능일 10일",
       "만료일 2026-12-31",
       std::nullopt},
      {"active 3",
       profile("2026-12-31", 3),
       {Status::active, 3, "2026-12-31"},
       "사용 가능일 3일",
       "만료일 2026-12-31",
       "이용 가능일 3일 남음"},
      {"active 1",
       profile("2026-12-31", 1),
       {Status::active, 1, "2026-12-31"},
       "사용 가능일 1일",
       "만료일 2026-12-31",
       "이용 가능일 1일 남음"},
      {"active 4",
       profile("2026-12-31", 4),
       {Status::active, 4, "2026-12-31"},
       "사용 가능일 4일",
       "만료일 2026-12-31",
       std::nullopt},
      {"service counts 0",
       profile("2026-12-31", 0),
       {Status::expired, 0, "2026-12-31"},
       "사용 가능일 0일",
       "만료일 2026-12-31",
       std::nullopt},
      {"expiry passed",
       profile("2026-05-31", 5),
       {Status::expired, 0, "2026-05-31"},
       "사용 가능일 0일",
       "만료일 2026-05-31",
       std::nullopt},
      {"expiry exactly now",
       profile("2026-06-01T12:00:00Z", 5),
       {Status::expired, 0, "2026-06-01"},
       "사용 가능일 0일",
       "만료일 2026-06-01",
       std::nullopt},
      {"negative count",
       profile("2026-12-31", -2),
       {Status::expired, 0, "2026-12-31"},
       "사용 가능일 0일",
       "만료일 2026-12-31",
       std::nullopt},
      {"time part",
       profile("2026-12-31T23:59:59Z", 10),
       {Status::active, 10, "2026-12-31"},
       "사용 가능일 10일",
       "만료일 2026-12-31",
       std::nullopt},
      {"space before time, no zone",
       profile("2026-12-31 23:59:59", 10),
       {Status::active, 10, "2026-12-31"},
       "사용 가능일 10일",
       "만료일 2026-12-31",
       std::nullopt},
      {"time without zone is UTC",
       profile("2026-06-01T11:59:59", 10),
       {Status::expired, 0, "2026-06-01"},
       "사용 가능일 0일",
       "만료일 2026-06-01",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The three texts are read from the made presentation alone, so each row also shows how the
    // status and numbers turn into wording.
    const MembershipPresentation p = MembershipPresentation::make(c.profile, kNow);
    EXPECT_EQ(p, c.expected) << c.name;
    EXPECT_EQ(p.daysText(), c.daysText) << c.name;
    EXPECT_EQ(p.expiryText(), c.expiryText) << c.name;
    EXPECT_EQ(p.reminder(), c.reminder) << c.name;
  }
}

// Three entries are compared in full, so a change to any field of them, including the two trailing
// numbers, fails here.
TEST(PlanOptionTest, ApprovedListAndIdentities) {
  const auto& plans = PlanOption::approved();
  ASSERT_EQ(plans.size(), 20u);
  EXPECT_EQ(plans.front().id(), "1-1");
  EXPECT_EQ(plans.back().id(), "5-12");
  EXPECT_EQ(plans[10], (PlanOption{3, 6, 93000, 480}));
  EXPECT_EQ(plans[7], (PlanOption{2, 12, 120000, 696}));
  EXPECT_EQ(plans[19], (PlanOption{5, 12, 192000, 1056}));
}

// Both links must use one host over HTTPS: signup is that host's /signup and support is its root
// page with a #support fragment.
TEST(OfficialLinksTest, BothPagesOnTheConfiguredHostOverHTTPS) {
  const std::string& signup = OfficialLinks::signup();
  const std::string& support = OfficialLinks::support();
  ASSERT_EQ(signup.rfind("https://", 0), 0u);
  const std::string host = signup.substr(8, signup.size() - 8 - 7);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(signup, "https://" + host + "/signup");
  EXPECT_EQ(support, "https://" + host + "/#support");
}

}  // namespace
}  // namespace tesk
