// Every screen, sheet and alert in its states, with long values, inspected as laid out in the
// window: no clipped or word-split text, nothing on top of something else, nothing out of reach,
// nothing too faint, and a visible focus on every control that takes it. The suite runs at
// scale 1 and again at scale 2 (TESK_LAYOUT_SCALE).
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>

#include "Screenshots/LayoutInspector.hpp"
#include "Screenshots/WindowFixture.hpp"
#include "TeskCore/model/AppModelText.hpp"
#include "TeskMac/app/MacBrand.hpp"
#include "TeskMac/app/MacUninstallAlerts.hpp"
#include "TeskMac/app/MacWindow.hpp"
#include "TeskMac/app/Session.hpp"

namespace tesk::testing {
namespace {

class LayoutInspectionTest : public WindowFixture {
 protected:
  LayoutRules rules{
      // Home may end the chosen server's name in an ellipsis; the sheet shows it whole.
      .mayElide = {QStringLiteral("serverTitle")},
      // The connecting ring turns over the power button; the removal cover lies over everything.
      .mayOverlap = {{QStringLiteral("connectingRing"), QStringLiteral("connection-toggle")},
                     {QStringLiteral("removalOverlay"), QStringLiteral("*")}},
      .backdrops = {QStringLiteral("homeGlobe")},
  };

  void expectSound(const std::string& state) {
    settleShown();
    const auto findings = inspectLayout(window(), rules);
    std::string list;
    for (const auto& finding : findings) list += "\n  " + finding;
    EXPECT_TRUE(findings.empty()) << state << " (scale " << qgetenv("QT_SCALE_FACTOR").constData()
                                  << "):" << list;
  }

  // Inspects each state a shared walk reaches, its busy indicators turning.
  const StateVisitor visitor{[this](const std::string& state) { expectSound(state); }, {}};
  // The same, and at the state named `state` runs `check` as well.
  StateVisitor visitorChecking(std::string state, std::function<void()> check) {
    return {[this, state = std::move(state), check = std::move(check)](const std::string& seen) {
              expectSound(seen);
              if (seen == state) check();
            },
            {}};
  }

  // The server sheet shows the long server name whole.
  void expectTheWholeServerName() {
    auto* name = findItem(window(), "server-name-kr-2");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->property("text").toString(), QString::fromUtf8(longServerName));
    EXPECT_FALSE(name->property("truncated").toBool()) << "the sheet cuts the long name";
  }
  // The notice sheet's content keeps room for several lines beside a title at the model's length.
  void expectRoomForSeveralLines() {
    auto* content = findItem(window(), "noticeSheetContent");
    ASSERT_NE(content, nullptr);
    QQuickItem* area = content->parentItem();
    while (area != nullptr && !area->inherits("QQuickFlickable")) area = area->parentItem();
    ASSERT_NE(area, nullptr);
    const double line = QFontMetricsF(content->property("font").value<QFont>()).lineSpacing();
    EXPECT_GE(area->height(), 8 * line) << "room for " << area->height() / line << " lines";
  }

  std::shared_ptr<MacUninstallAlerts> uninstallAlerts = std::make_shared<MacUninstallAlerts>([] {});
  void openWithAlerts() {
    openWindow([this](MacOVViewParts& parts) { parts.uninstallAlerts = uninstallAlerts; });
  }
};

TEST_F(LayoutInspectionTest, StartupAndRecoveryScreens) {
  walkStartupAndRecovery(visitor);
}

TEST_F(LayoutInspectionTest, LoginInEachState) {
  LoginFormStates states{.username = longUsername,
                         .automaticOff = "login, automatic login off",
                         .automaticOn = "login, automatic login on",
                         .filledIn = "login, filled in (the login button enabled)"};
  for (const char* error : {model_text::loginFallback, model_text::emptyPassword,
                            model_text::forcedLogout, model_text::accessEndStopFailed})
    states.errors.emplace_back(std::string("login error: ") + error, error);
  walkLoginForm(states, visitor);
  // Six devices: the list runs well below the window, so Tab must scroll to what follows it.
  walkLoginBusyAndDeviceLimit({{5, "windows", "2026-12-01 09:30", false},
                               {6, "macos", std::nullopt, true},
                               {8, "android", "2026-11-20 21:05", false},
                               {9, "ios", "2026-11-02 08:15", false},
                               {11, "windows", std::nullopt, false},
                               {12, "linux", "2026-10-30 23:40", false}},
                              visitor);
}

// A revocation's progress beside the control it was started from and its failure under it, and
// a held login, in the narrowest window.
TEST_F(LayoutInspectionTest, RevocationsByTheirControlInTheNarrowestWindow) {
  openWindow();
  window()->resize(window()->minimumSize());
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  auto login = std::make_shared<FakeGate>();
  service->loginScript.then(ServiceReply<AccountSession>::gated(login));
  model->login(longUsername, "secret", false, false);
  waitFor([&] { return isShown(window(), "loginCancel"); }, "logging in");
  expectSound("logging in");
  model->cancelLogin();
  login->open();

  const auto unavailable =
      std::make_exception_ptr(MemberFailure(MemberFailureKind::serviceUnavailable));
  auto revocation = std::make_shared<FakeGate>();
  service->revokeScript
      .then(ServiceReply<FakeNothing>::gated(revocation, std::nullopt, unavailable))
      .then(ServiceReply<FakeNothing>::fail(MemberFailure(MemberFailureKind::serviceUnavailable)));
  const auto refuse = [&] {
    service->loginScript.then(ServiceReply<AccountSession>::fail(
        MemberFailure::deviceLimit({{3, "windows", "2026-12-01 09:30", false},
                                    {4, "android", std::nullopt, false},
                                    {99, "macos", std::nullopt, true}})));
    model->login("alice", "secret", false, false);
    waitFor([&] { return isShown(window(), "device-revoke-3"); }, "device rows");
  };
  refuse();
  view->askRevokeAll();
  view->confirmRevokeAllDevices();
  waitFor([&] { return revocation->waiting() == 1; }, "revoking all");
  expectSound("revoking all, its progress by its button");
  revocation->open();
  waitFor([&] { return !model->isRevokingDevice.value(); }, "failed");
  expectSound("revoking all failed, the text under its button");
  model->cancelLogin();
  refuse();
  view->chooseRevoke(4);
  view->confirmRevokeSelected();
  waitFor([&] { return !model->isRevokingDevice.value() && isShown(window(), "device-error-4"); },
          "failed");
  expectSound("revoking one failed, the text under its row");
}

TEST_F(LayoutInspectionTest, HomeInEachConnectionStateAndTheServerSheet) {
  openWindow();
  signIn(longAccount());
  model->selectServer("kr-2");  // home names the chosen server
  HomeStates states{.idle = "home, idle, long server name",
                    .connecting = "home, connecting",
                    .connected = "home, connected",
                    .stopping = "home, stopping",
                    .stopToRetry = "home, stop to retry"};
  for (const char* error :
       {model_text::connectionLost, model_text::membershipExpired, model_text::membershipUnknown,
        model_text::networkChangedDuringAttempt, model_text::connectionFallback,
        model_text::recoveriesExceeded, model_text::noOtherServer, model_text::failoverFailed})
    states.errors.emplace_back(std::string("home error: ") + error, error);
  walkHome(states, visitor);

  const std::string sheet = "server sheet, long name";
  walkServerSheet(sheet, "server sheet with its error",
                  visitorChecking(sheet, [this] { expectTheWholeServerName(); }));
}

TEST_F(LayoutInspectionTest, NoticesAccountAndPayment) {
  openWindow();
  signIn(longAccount());
  model->selectServer("kr-2");
  Notice first = sampleNotice("0123456789abcdef0123456789abcdef");
  first.title = longNoticeTitle();
  first.content = std::string(40, '\n') + "끝";
  // Eight rows and "더 보기" run below the window.
  std::vector<Notice> notices{first};
  for (char digit = '1'; digit <= '7'; ++digit)
    notices.push_back(sampleNotice(std::string(32, digit)));
  const std::string sheet = "notice sheet, a title at the model's length";
  walkNotices({.none = "notices, none",
               .loading = "notices, loading",
               .notices = notices,
               .more = true,
               .failed = true,
               .list = "notices, a long title, more and an error",
               .sheet = sheet},
              visitorChecking(sheet, [this] { expectRoomForSeveralLines(); }));
  walkAccount({.tab = "account, 36-character user name",
               .logoutFailed = true,
               .logoutAlert = "alert-logout",
               .noProfile = "account without a profile"},
              visitor);
  walkPayment(visitor);
}

TEST_F(LayoutInspectionTest, AlertsAndTheRemovalCover) {
  openWithAlerts();
  signIn();
  walkExpiryAlert(visitor);
  walkQuitFailureAndUninstallAlerts(
      *uninstallAlerts,
      {{"uninstall alert: confirmation", removalConfirmation()},
       {"uninstall alert: run from the applications folder",
        {"응용 프로그램 폴더에서 실행해주세요.", "VPN 구성은 변경하지 않았습니다.", {"확인"}}},
       {"uninstall alert: restart needed",
        {"확장 제거를 마치려면 재시동이 필요합니다.",
         "VPN 연결은 종료됐지만 확장 제거는 아직 완료되지 않았습니다. 작업을 저장하고 직접 Mac을 "
         "재시동한 뒤 앱을 휴지통으로 옮겨주세요. 자동 재시동은 하지 않습니다.",
         {"확인"}}}},
      visitor);
  walkRemovalCover(visitor);
}

// The development preview, which nothing in the application shows, in its three phases.
TEST_F(LayoutInspectionTest, ThePreviewInItsPhases) {
  applyMacAppearance();
  Session session(runtime.executor(), clock);
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQuickView preview(&engine, nullptr);
  preview.setInitialProperties({{QStringLiteral("session"), QVariant::fromValue(&session)}});
  preview.setSource(QUrl(QStringLiteral("qrc:/TeskMac/Qml/MainView.qml")));
  ASSERT_EQ(preview.status(), QQuickView::Ready);
  preview.resize(420, 650);
  preview.show();
  waitFor([&] { return preview.isExposed(); }, "preview shown");
  const auto expectSoundPreview = [&](const char* phase) {
    spinFor(std::chrono::milliseconds(150));
    settle(&preview);
    const auto findings = inspectLayout(&preview, rules);
    std::string list;
    for (const auto& finding : findings) list += "\n  " + finding;
    EXPECT_TRUE(findings.empty()) << "preview, " << phase << list;
  };
  expectSoundPreview("signed out");
  session.login();
  expectSoundPreview("opening");
  clock.advanceTo(clock.nextDeadline());
  waitFor([&] { return session.currentPhase() == Session::Phase::home; }, "preview home");
  session.connect();
  expectSoundPreview("home with the engine message");
  session.logout();
  spinFor(std::chrono::milliseconds(20));
}

// The inspection itself: each check fires on a window made to show its fault.
TEST_F(LayoutInspectionTest, EachCheckCatchesItsFault) {
  openWindow();
  signIn();
  settleShown();
  ASSERT_TRUE(inspectLayout(window(), rules).empty());
  QQmlEngine* engine = qmlEngine(findItem(window(), "homeScreen"));
  ASSERT_NE(engine, nullptr);
  const auto add = [&](QQuickItem* parent, const char* qml) {
    QQmlComponent component(engine);
    component.setData(
        QByteArray("import QtQuick\nimport QtQuick.Controls.Basic\nimport QtQuick.Layouts\n") + qml,
        {});
    auto* item = qobject_cast<QQuickItem*>(component.create());
    EXPECT_NE(item, nullptr) << component.errorString().toStdString();
    item->setParentItem(parent);
    return std::unique_ptr<QQuickItem>(item);
  };
  const auto findingFor = [&](const char* what) {
    settleShown();
    for (const auto& finding : inspectLayout(window(), rules))
      if (finding.find(what) != std::string::npos) return finding;
    return std::string("<none>");
  };
  auto* screen = findItem(window(), "screenLoader");
  const struct {
    const char* qml;
    bool inContent;  // else in the window, outside the scroll area
    const char* finding;
  } cases[] = {
      {"Label { width: 40; text: \"가나다라마바사아자차카타파하\" }", true, "text needs"},
      {"Label { width: 60; wrapMode: Text.Wrap; text: \"membername\" }", true,
       "wraps inside the word"},
      {"Label { width: 60; elide: Text.ElideRight; text: \"membername membername\" }", true,
       "elided"},
      {"Item { clip: true; width: 20; height: 20; Label { text: \"잘린 글\" } }", true, "clipped"},
      {"Label { text: \"흐린 글\"; color: \"#1b2a40\" }", true, "text contrast"},
      {"Label { x: -200; text: \"창 밖\" }", false, "outside the window"},
      {"Button { y: 5000; text: \"끝\" }", true, "cannot be scrolled to"},
      {"Label { y: 0; text: \"겹침\" } ", true, "overlaps"},
      {"BusyIndicator { palette.dark: \"#13223a\" }", true, "busy indicator contrast"},
      {"BusyIndicator { width: 20; height: 20 }", true, "too small to see"},
      {"Switch { checked: true; palette.dark: \"#13223a\" }", true, "indicator contrast"},
      {"AbstractButton { width: 90; height: 30; contentItem: Label { text: \"초점 없음\" }"
       " background: Rectangle { color: \"#13223a\" } }",
       true, "focus not visible"},
      {"Item { width: 200; height: 20; Item { width: 200; height: 5000 } }", true, "<none>"},
      // Controls that take the focus where no scroll area brings them into view.
      {"Item { clip: true; width: 90; height: 10; Button { y: 30; text: \"가려짐\" } }", false,
       "focused out of sight"},
      {"Button { text: \"탭 아래\" }", false, "focused under the tab bar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qml);
    auto item = add(c.inContent ? screen : window()->contentItem(), c.qml);
    if (std::string(c.finding) == "overlaps") {
      item->setY(findItem(window(), "homeTitle")->mapToItem(screen, QPointF(0, 0)).y());
      item->setX(findItem(window(), "homeTitle")->mapToItem(screen, QPointF(0, 0)).x());
    }
    if (std::string(c.finding) == "focused under the tab bar")
      item->setY(
          findItem(window(), "tabBar")->mapToItem(window()->contentItem(), QPointF(0, 0)).y());
    if (std::string(c.finding) == "<none>") {
      EXPECT_TRUE(inspectLayout(window(), rules).empty()) << "an empty item raised a finding";
    } else {
      EXPECT_NE(findingFor(c.finding), "<none>");
    }
  }

  // A scroll area taller than its view with a hidden scroll bar.
  auto* scroll = findItem(window(), "contentScroll");
  ASSERT_NE(scroll, nullptr);
  auto tall = add(screen, "Item { width: 10; height: 3000 }");
  for (auto* child : scroll->childItems())
    if (child->inherits("QQuickScrollBar")) child->setProperty("policy", 0);  // as needed
  spinFor(std::chrono::milliseconds(900));  // the handle fades out
  EXPECT_NE(findingFor("no scroll bar"), "<none>");

  tall.reset();

  // Text is judged on what is drawn behind it, also while both are scrolled out of view: navy on
  // a cyan button far below raises nothing; a faint text there does.
  auto below =
      add(findItem(window(), "homeScreen"),
          "ColumnLayout {\n"
          "  Item { Layout.preferredHeight: 1500 }\n"
          "  Rectangle { implicitWidth: 120; implicitHeight: 44; color: \"#38d1e6\"\n"
          "    Label { anchors.centerIn: parent; text: \"아래 버튼\"; color: \"#0c1729\" } }\n"
          "  Label { text: \"흐린 끝\"; color: \"#1b2a40\" }\n"
          "}");
  const auto contrastFindings = [&] {
    settleShown();
    std::vector<std::string> found;
    for (const auto& finding : inspectLayout(window(), rules))
      if (finding.find("text contrast") != std::string::npos) found.push_back(finding);
    return found;
  };
  const auto found = contrastFindings();
  ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
  EXPECT_NE(found[0].find("흐린 끝"), std::string::npos) << found[0];

  EXPECT_GT(contrastRatio(0xffffff, 0x000000), 20.9);
  EXPECT_NEAR(contrastRatio(0x777777, 0xffffff), 4.48, 0.01);
}

}  // namespace
}  // namespace tesk::testing
