// The member screens' decisions, as tables over the model's values.
#include <gtest/gtest.h>

#include "TeskMac/app/MacPlanPanel.hpp"
#include "TeskMac/app/MacScreenRules.hpp"

namespace tesk::screens {
namespace {

using S = ConnectionState;

// The fields are checked raw, not trimmed: whitespace alone counts as input, so "   " as a
// password enables the button.
TEST(ScreenRules, LoginNeedsBothRawFields) {
  const struct {
    const char* username;
    const char* password;
    bool enabled;
  } cases[] = {{"", "", false},           {"alice", "", false},   {"", "secret", false},
               {"alice", "secret", true}, {"alice", "   ", true}, {"  ", "x", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(loginEnabled(QString::fromUtf8(c.username), QString::fromUtf8(c.password)), c.enabled)
        << "'" << c.username << "' / '" << c.password << "'";
  }
}

// The four loops cover every combination; both buttons follow the same rule.
TEST(ScreenRules, DeviceButtonsOverRevocableLoggingInAndRevoking) {
  for (const bool revocable : {false, true}) {
    for (const bool loggingIn : {false, true}) {
      EXPECT_EQ(deviceRevokeEnabled(revocable, loggingIn), revocable && !loggingIn);
      EXPECT_EQ(revokeAllEnabled(revocable, loggingIn), revocable && !loggingIn);
    }
  }
  // A revocation runs inside a login: the refused login's stage text is not its progress.
  EXPECT_EQ(loginProgressText(true, "로그인 또는 서버 목록을 확인하지 못했습니다."), "");
  // With the first argument false, the stage text passes through unchanged; with true, it is
  // replaced by an empty string.
  EXPECT_EQ(loginProgressText(false, "로그인 확인 중"), "로그인 확인 중");
}

// Idle needs the connection enabled and no logout in progress. Connecting, connected and
// cleanupRequired stay enabled even with the connection disabled. A logout in progress disables
// the button even when connected.
TEST(ScreenRules, PowerButtonOverStateLoggingOutAndEnabled) {
  const struct {
    S state;
    bool loggingOut;
    bool connectionEnabled;
    bool enabled;
  } cases[] = {
      {S::idle, false, true, true},       {S::idle, false, false, false},
      {S::idle, true, true, false},       {S::connecting, false, false, true},
      {S::connected, false, false, true}, {S::cleanupRequired, false, false, true},
      {S::stopping, false, true, false},  {S::connected, true, true, false},
  };
  for (const auto& c : cases) {
    // The state is printed as an int.
    EXPECT_EQ(powerEnabled(c.state, c.loggingOut, c.connectionEnabled), c.enabled)
        << static_cast<int>(c.state) << " loggingOut=" << c.loggingOut
        << " connectionEnabled=" << c.connectionEnabled;
  }
  // Connected gives a fixed title and ignores the text passed in; idle shows the passed text.
  EXPECT_EQ(homeTitle(S::connected, "연결 해제"), "연결됨");
  EXPECT_EQ(homeTitle(S::idle, "다시 연결하기"), "다시 연결하기");
}

TEST(ScreenRules, ServerTitleFlagCheckmarkAndOperator) {
  MemberServer seoul;
  seoul.id = "s1";
  seoul.name = "서울 1";
  seoul.country = "KR";
  seoul.endpoint = "192.0.2.11:443";
  // Only "KR" maps to a flag here; lowercase "kr", "JP" and a missing country all give the globe.
  EXPECT_EQ(flag(std::string("KR")), "🇰🇷");
  EXPECT_EQ(flag(std::string("kr")), "🌐");
  EXPECT_EQ(flag(std::string("JP")), "🌐");
  EXPECT_EQ(flag(std::nullopt), "🌐");

  // The fixed title replaces the server's name only with both flags true and the state idle.
  // Connected, or the first flag false, shows the name. No server gives the selection title.
  EXPECT_EQ(serverTitle(true, true, S::idle, seoul), "원터치 자동연결");
  EXPECT_EQ(serverTitle(true, true, S::connected, seoul), "서울 1");
  EXPECT_EQ(serverTitle(false, true, S::idle, seoul), "서울 1");
  EXPECT_EQ(serverTitle(true, false, S::idle, std::nullopt), "서버 선택");
  EXPECT_EQ(operatorName(std::nullopt), "통신사 미등록");

  // A matching id is checked unless both flags are true; a different id is never checked.
  EXPECT_FALSE(serverChecked("s1", std::string("s1"), true, true));
  EXPECT_TRUE(serverChecked("s1", std::string("s1"), false, true));
  EXPECT_TRUE(serverChecked("s1", std::string("s1"), true, false));
  EXPECT_FALSE(serverChecked("s2", std::string("s1"), true, false));
  // The selector is disabled in every state other than idle, and in idle too when the second
  // argument is true.
  for (const S state : {S::connecting, S::connected, S::stopping, S::cleanupRequired}) {
    EXPECT_FALSE(serverSelectorEnabled(state, false));
  }
  EXPECT_TRUE(serverSelectorEnabled(S::idle, false));
  EXPECT_FALSE(serverSelectorEnabled(S::idle, true));
}

// The rect's centre is (140, 115). A meridian at fraction f spans 260·f wide, centred: 0.25 gives
// 65, starting at 140 − 32.5. A parallel spans 190·f high: 0.25 gives 47.5, starting at 115 −
// 23.75. Entries 3 and 4 are not checked.
TEST(ScreenRules, GlobeIsSevenEllipsesInOrder) {
  const auto e = globeEllipses(QRectF(10, 20, 260, 190));
  ASSERT_EQ(e.size(), 7u);
  EXPECT_EQ(e[0], QRectF(10, 20, 260, 190));
  EXPECT_EQ(e[1], QRectF(140 - 32.5, 20, 65, 190));      // meridian 0.25
  EXPECT_EQ(e[2], QRectF(10, 115 - 23.75, 260, 47.5));   // parallel 0.25
  EXPECT_EQ(e[5], QRectF(140 - 97.5, 20, 195, 190));     // meridian 0.75
  EXPECT_EQ(e[6], QRectF(10, 115 - 71.25, 260, 142.5));  // parallel 0.75
}

TEST(ScreenRules, PlansAndPrices) {
  const auto plans = plansFor(3);
  std::vector<std::int64_t> months;
  for (const auto& plan : plans) months.push_back(plan.months);
  EXPECT_EQ(months, (std::vector<std::int64_t>{1, 3, 6, 12}));
  // The locale changes only the grouping separator of the first amount: a comma in Korean, a dot
  // in German; the second amount is unaffected.
  EXPECT_EQ(priceText(plans[1], QLocale(QLocale::Korean, QLocale::SouthKorea)),
            QStringLiteral("51,000원 · 264元"));
  EXPECT_EQ(priceText(plans[3], QLocale(QLocale::German, QLocale::Germany)),
            QStringLiteral("144.000원 · 816元"));
  // Six devices have no plans.
  EXPECT_TRUE(plansFor(6).empty());
  EXPECT_EQ(deviceCountText(0), QStringLiteral("0대"));
  EXPECT_EQ(deviceCountText(3), QStringLiteral("3대"));
}

TEST(PlanPanel, StartsAtOneDeviceAndHighlightsOneRowAtATime) {
  MacPlanPanel panel;
  panel.setLocale(QLocale(QLocale::Korean, QLocale::SouthKorea));
  EXPECT_EQ(panel.devices(), 1);
  EXPECT_EQ(panel.rowList().size(), 4);
  panel.setDevices(3);
  ASSERT_EQ(panel.rowList().size(), 4);
  EXPECT_EQ(panel.rowList()[1]->detail, QStringLiteral("51,000원 · 264元"));
  // Activating a row selects it. Activating another row moves the highlight, so only one row is
  // ever marked selected.
  panel.rowList()[1]->activate();
  EXPECT_EQ(panel.selected(), QStringLiteral("3-3"));
  EXPECT_TRUE(panel.rowList()[1]->selected);
  panel.rowList()[3]->activate();
  EXPECT_FALSE(panel.rowList()[1]->selected);
  EXPECT_TRUE(panel.rowList()[3]->selected);
  // Setting 9 devices leaves the count at 3.
  panel.setDevices(9);
  EXPECT_EQ(panel.devices(), 3);
  EXPECT_TRUE(MacPlanPanel::messenger().startsWith(QStringLiteral("메신저: ")));
}

}  // namespace
}  // namespace tesk::screens
