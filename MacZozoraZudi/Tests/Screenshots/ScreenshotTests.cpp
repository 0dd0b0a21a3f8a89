// Every screen, sheet and alert photographed in a real window and compared with its reviewed
// picture. A mismatch leaves the picture taken and a difference image in the build folder;
// TESK_RENEW_SCREENSHOTS=1 (scripts/renew-screenshots) writes new references for review instead.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>

#include "App/AppFixture.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskMac/app/MacBrand.hpp"

namespace tesk::testing {
namespace {

// ImageMagick's count of pixels that differ by more than the fuzz; a shade of antialiasing or a
// blinking caret stays under it, a moved button or a changed colour does not.
constexpr const char* fuzz = "8%";
constexpr long long allowedPixels = 40;

struct Comparison {
  bool matches = false;
  long long differing = -1;
  QString actual;
  QString diff;
};

Comparison compareWithReference(const QImage& image, const QString& name) {
  const QDir references(QStringLiteral(TESK_SCREENSHOT_REFERENCES));
  const QString reference = references.filePath(name + ".png");
  if (qEnvironmentVariableIsSet("TESK_RENEW_SCREENSHOTS")) {
    image.save(reference);
    return {true, 0, reference, {}};
  }
  QDir out(QStringLiteral(TESK_SCREENSHOT_OUTPUT));
  out.mkpath(QStringLiteral("."));
  Comparison result;
  result.actual = out.filePath(name + ".png");
  result.diff = out.filePath(name + "-diff.png");
  image.save(result.actual);
  QProcess compare;
  compare.start(QStringLiteral("compare"),
                {QStringLiteral("-metric"), QStringLiteral("AE"), QStringLiteral("-fuzz"),
                 QString::fromLatin1(fuzz), reference, result.actual, result.diff});
  compare.waitForFinished(30000);
  bool ok = false;
  result.differing = QString::fromLatin1(compare.readAllStandardError())
                         .trimmed()
                         .split(' ')
                         .first()
                         .toLongLong(&ok);
  if (!ok) result.differing = -1;
  result.matches = ok && result.differing <= allowedPixels;
  if (result.matches) {
    QFile::remove(result.actual);
    QFile::remove(result.diff);
  }
  return result;
}

class ScreenshotTest : public AppFixture {
 protected:
  std::shared_ptr<WallTime> clockNow =
      std::make_shared<WallTime>(std::chrono::seconds(1'800'000'000));

  void openWindow() {
    open([clock = clockNow](MacOVViewParts& parts) {
      parts.wallClock = [clock] { return *clock; };
    });
    window()->resize(374, window()->height());
  }
  void signIn() {
    network(true);
    waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
    model->login("alice", "secret", false, false);
    waitFor([&] { return view->currentScreen() == MacScreen::home; }, "home");
  }
  QImage photograph() {
    spinFor(std::chrono::milliseconds(150));  // popups finish their entry
    settle(window());
    return window()->grabWindow();
  }
  void expectMatches(const QString& name) {
    const auto result = compareWithReference(photograph(), name);
    EXPECT_TRUE(result.matches) << name.toStdString() << ": " << result.differing
                                << " pixels differ; see " << result.actual.toStdString() << " and "
                                << result.diff.toStdString();
  }
};

TEST_F(ScreenshotTest, StartupAndRecovery) {
  own.statuses = {OVSystemStatus::connected};
  own.stopBringsDown = false;
  openWindow();
  network(false);
  waitFor([&] { return isShown(window(), "startupStopPrevious"); }, "offline with stop");
  expectMatches("startup-offline");
  paths.setCurrent(std::nullopt);
  view->retryNetwork();
  network(true);
  waitFor([&] { return isShown(window(), "recoveryStop"); }, "recovery");
  expectMatches("recovery-requires-stop");
  own.stopFails = true;
  click(window(), "recoveryStop");
  waitFor([&] { return isShown(window(), "recoveryRecheck"); }, "recovery failed");
  expectMatches("recovery-failed");
}

TEST_F(ScreenshotTest, LoginFormAndDeviceLimit) {
  openWindow();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  expectMatches("login");
  std::vector<RegisteredDevice> devices{{5, "windows", std::nullopt, false},
                                        {6, "macos", std::nullopt, true}};
  service->loginScript.then(
      ServiceReply<AccountSession>::fail(MemberFailure::deviceLimit(devices)));
  model->login("alice", "secret", false, false);
  waitFor([&] { return isShown(window(), "device-revoke-5"); }, "device rows");
  expectMatches("login-device-limit");
  click(window(), "device-revoke-5");
  expectMatches("alert-revoke");
}

TEST_F(ScreenshotTest, HomeIdleConnectedAndItsPicturesCatchAShiftOrAColour) {
  openWindow();
  signIn();
  expectMatches("home-idle");

  model->connectionState.set(AppModel::ConnectionState::connected);
  model->connectedAt.set(*clockNow - std::chrono::seconds(3725));
  model->trafficRates.set(OVTrafficRates{12.34, 5.6});
  view->member()->tick();
  expectMatches("home-connected");
  model->connectionState.set(AppModel::ConnectionState::idle);
  model->connectedAt.set(std::nullopt);
  model->trafficRates.set(std::nullopt);
  view->member()->tick();
  if (qEnvironmentVariableIsSet("TESK_RENEW_SCREENSHOTS")) return;

  // The comparison itself: a 4 px move of the power button, or a title in another colour, fails.
  auto* power = findItem(window(), "connection-toggle");
  ASSERT_NE(power, nullptr);
  auto* anchors = power->property("anchors").value<QObject*>();
  ASSERT_NE(anchors, nullptr);
  anchors->setProperty("horizontalCenterOffset", 4);
  EXPECT_FALSE(compareWithReference(photograph(), "home-idle").matches) << "a 4 px shift passed";
  anchors->setProperty("horizontalCenterOffset", 0);
  EXPECT_TRUE(compareWithReference(photograph(), "home-idle").matches);
  auto* title = findItem(window(), "homeTitle");
  title->setProperty("color", QColor(Qt::white));
  EXPECT_FALSE(compareWithReference(photograph(), "home-idle").matches)
      << "a changed label colour passed";
  QDir(QStringLiteral(TESK_SCREENSHOT_OUTPUT)).removeRecursively();
}

TEST_F(ScreenshotTest, NoticesAccountPaymentSheetsAndAlerts) {
  openWindow();
  signIn();
  view->setTab(QStringLiteral("alerts"));
  waitFor([&] { return service->count("notices") >= 1 && !model->isLoadingNotices.value(); },
          "notices loaded");
  expectMatches("notices-empty");
  Notice first = sampleNotice("0123456789abcdef0123456789abcdef");
  first.title = "서비스 점검 안내";
  first.content = "12월 20일 새벽 2시부터 4시까지 점검합니다.\n<b>x</b>";
  Notice second = sampleNotice("fedcba9876543210fedcba9876543210");
  second.title = "새 서버가 추가되었습니다";
  model->notices.set({first, second});
  model->hasMore.set(true);
  expectMatches("notices-list");
  view->openNotice(0);
  waitFor([&] { return isShown(window(), "noticeSheetTitle"); }, "notice sheet");
  expectMatches("sheet-notice");
  view->closeNotice();

  view->setTab(QStringLiteral("account"));
  waitFor([&] { return isShown(window(), "accountLogout"); }, "account");
  expectMatches("account");
  click(window(), "accountLogout");
  waitFor([&] { return isShown(window(), "logoutAlert-message"); }, "logout alert");
  expectMatches("alert-logout");
  view->closeAlert(QStringLiteral("confirmLogout"));

  view->setTab(QStringLiteral("payment"));
  waitFor([&] { return isShown(window(), "planMessenger"); }, "payment");
  expectMatches("payment");

  view->setTab(QStringLiteral("home"));
  click(window(), "server-selector");
  waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet");
  expectMatches("sheet-servers");
  view->closeServers();

  model->expiryReminder.set(std::string("이용 기간이 3일 남았습니다."));
  waitFor([&] { return isShown(window(), "expiryAlert-message"); }, "expiry alert");
  expectMatches("alert-expiry");
  view->dismissExpiryReminder();

  removalMessage.set("이 앱의 VPN을 안전하게 정리하는 중입니다.");
  removalBlocks.set(true);
  waitFor([&] { return isShown(window(), "removalOverlay"); }, "overlay");
  expectMatches("removal-overlay");
  removalBlocks.set(false);
}

}  // namespace
}  // namespace tesk::testing
