// Every screen, sheet and alert photographed in a real window and compared with its reviewed
// picture. A mismatch leaves the picture taken and a difference image in the build folder;
// TESK_RENEW_SCREENSHOTS=1 (scripts/renew-screenshots) writes new references for review instead.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <string>
#include <vector>

#include "Screenshots/WindowFixture.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/model/AppModelText.hpp"
#include "TeskMac/app/MacBrand.hpp"
#include "TeskMac/app/MacUninstallAlerts.hpp"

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

// Removes the picture taken and the difference image a comparison left.
void removePictures(const Comparison& result) {
  QFile::remove(result.actual);
  QFile::remove(result.diff);
}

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
  if (result.matches) removePictures(result);
  return result;
}

// A notice page of 20 from `from` on, titled by their numbers, with more to come.
NoticePage noticePage(int from) {
  NoticePage page;
  for (int i = from; i < from + 20; ++i) {
    std::string id = std::to_string(i);
    Notice notice = sampleNotice(std::string(32 - id.size(), '0') + id);
    notice.title = "공지 " + id;
    page.items.push_back(notice);
  }
  page.hasMore = true;
  return page;
}

// The ids of 50 servers, "s01" to "s50", in their order.
std::vector<std::string> fiftyServers() {
  std::vector<std::string> ids;
  for (int i = 1; i <= 50; ++i) ids.push_back((i < 10 ? "s0" : "s") + std::to_string(i));
  return ids;
}

class ScreenshotTest : public WindowFixture {
 protected:
  QImage photograph() {
    settleShown();
    return window()->grabWindow();
  }
  // Stops a busy indicator's turning so that its picture does not depend on the moment: the
  // connecting ring goes back to its start, a busy indicator stops once it has faded in.
  void holdStill(const char* name) {
    auto* indicator = findItem(window(), name);
    ASSERT_NE(indicator, nullptr);
    if (indicator->property("rotating").isValid()) {
      indicator->setProperty("rotating", false);
      indicator->setRotation(0);
      return;
    }
    spinFor(std::chrono::milliseconds(400));  // it fades in first
    indicator->property("contentItem").value<QQuickItem*>()->setProperty("running", false);
  }
  void expectMatches(const QString& name) {
    const auto result = compareWithReference(photograph(), name);
    EXPECT_TRUE(result.matches) << name.toStdString() << ": " << result.differing
                                << " pixels differ; see " << result.actual.toStdString() << " and "
                                << result.diff.toStdString();
  }
  // Presses Tab, as a member would, from `from` until `to` has the focus, on the laid-out screen,
  // and expects the control then to lie wholly in its scroll area's view, clear of the tab bar,
  // with its ring shown.
  void tabTo(const char* from, const char* to) {
    settleShown();
    auto* start = findItem(window(), from);
    auto* target = findItem(window(), to);
    ASSERT_NE(start, nullptr) << from;
    ASSERT_NE(target, nullptr) << to;
    start->forceActiveFocus(Qt::TabFocusReason);
    for (int press = 0; press < 30 && !target->hasActiveFocus(); ++press)
      QTest::keyClick(window(), Qt::Key_Tab);
    ASSERT_TRUE(target->hasActiveFocus())
        << "30 Tab presses from " << from << " never reached " << to;
    settleShown();
    const QRectF box = target->mapRectToScene(QRectF(0, 0, target->width(), target->height()));
    QQuickItem* area = target->parentItem();
    while (area != nullptr && !area->inherits("QQuickFlickable")) area = area->parentItem();
    ASSERT_NE(area, nullptr) << to << " lies in no scroll area";
    const QRectF view = area->mapRectToScene(QRectF(0, 0, area->width(), area->height()));
    EXPECT_TRUE(view.contains(box)) << to << " at y " << box.y() << ".." << box.bottom()
                                    << ", the view shows y " << view.y() << ".." << view.bottom();
    if (auto* bar = findItem(window(), "tabBar"); bar != nullptr && bar->isVisible()) {
      EXPECT_LE(box.bottom(), bar->mapToScene(QPointF(0, 0)).y()) << to << " under the tab bar";
    }
    EXPECT_TRUE(target->property("visualFocus").toBool()) << to << " shows no ring";
  }
  // Photographs each state a shared walk reaches, with its busy indicators held still.
  const StateVisitor visitor{
      [this](const std::string& state) { expectMatches(QString::fromStdString(state)); },
      [this](const char* indicator) { holdStill(indicator); }};
};

TEST_F(ScreenshotTest, StartupAndRecovery) {
  walkStartupAndRecovery(visitor);
}

TEST_F(ScreenshotTest, LoginFormAndDeviceLimit) {
  walkLoginForm({.empty = "login",
                 .username = "alice",
                 .errors = {{"login-error-automatic-on", model_text::loginFallback}}},
                visitor);
  walkLoginBusyAndDeviceLimit(
      {{5, "windows", std::nullopt, false}, {6, "macos", std::nullopt, true}}, visitor);
}

// The keyboard focus as a member sees it on a filled-in button and on a dark panel.
TEST_F(ScreenshotTest, KeyboardFocus) {
  openWindow();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  view->setProperty("username", QStringLiteral("alice"));
  view->setProperty("password", QStringLiteral("secret"));
  findItem(window(), "loginSubmit")->forceActiveFocus(Qt::TabFocusReason);
  expectMatches("login-keyboard-focus");
  signIn();
  waitFor([&] { return isShown(window(), "server-selector"); }, "home");
  findItem(window(), "server-selector")->forceActiveFocus(Qt::TabFocusReason);
  expectMatches("home-keyboard-focus");
}

// The keyboard focus, reached by Tab, on controls that lie below the first view: the view has
// scrolled to them, clear of the tab bar; a long notice read to its end with End, its body focused.
TEST_F(ScreenshotTest, KeyboardFocusBelowTheFirstView) {
  openWindow();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  view->setProperty("username", QStringLiteral("alice"));
  view->setProperty("password", QStringLiteral("secret"));
  service->loginScript.then(ServiceReply<AccountSession>::fail(
      MemberFailure::deviceLimit({{5, "windows", "2026-12-01 09:30", false},
                                  {6, "macos", std::nullopt, true},
                                  {8, "android", "2026-11-20 21:05", false},
                                  {9, "ios", "2026-11-02 08:15", false},
                                  {11, "windows", std::nullopt, false},
                                  {12, "linux", "2026-10-30 23:40", false}})));
  model->login("alice", "secret", false, false);
  waitFor([&] { return isShown(window(), "device-revoke-12"); }, "device rows");
  tabTo("loginUsername", "loginSubmit");
  expectMatches("login-device-limit-keyboard-focus");

  signIn();
  view->setTab(QStringLiteral("alerts"));
  waitFor([&] { return service->count("notices") >= 1 && !model->isLoadingNotices.value(); },
          "notices loaded");
  std::vector<Notice> notices;
  for (char digit = '1'; digit <= '8'; ++digit)
    notices.push_back(sampleNotice(std::string(32, digit)));
  std::string content;
  for (int line = 1; line <= 60; ++line) content += "공지 본문 " + std::to_string(line) + "줄\n";
  notices[0].content = content + "끝";
  model->notices.set(notices);
  model->hasMore.set(true);
  waitFor([&] { return isShown(window(), "noticesMore"); }, "more");
  tabTo("noticesRefresh", "noticesMore");
  expectMatches("notices-keyboard-focus-more");

  view->openNotice(0);
  waitFor([&] { return isShown(window(), "noticeSheetContent"); }, "notice sheet");
  settleShown();
  QTest::keyClick(window(), Qt::Key_End);
  // Round the sheet's two Tab stops, back to the body.
  QTest::keyClick(window(), Qt::Key_Tab);
  QTest::keyClick(window(), Qt::Key_Tab);
  expectMatches("sheet-notice-keyboard-end");
  view->closeNotice();
}

// The keyboard's place where a popup opens again, in a long list and after a next page: the
// revoke alert opened again after Tab went to its destructive button (no button focused, as at
// its first opening); the server sheet with 50 servers as it opens (the chosen server in view,
// focused); the notices after "더 보기" (the first new row focused, in view).
TEST_F(ScreenshotTest, KeyboardFocusOnReopeningAndPaging) {
  // The notices tab lists 20 and then 20 more.
  service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
      .then(ServiceReply<NoticePage>::ok(noticePage(21)));
  openWindow();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  service->loginScript.then(ServiceReply<AccountSession>::fail(MemberFailure::deviceLimit(
      {{5, "windows", "2026-12-01 09:30", false}, {6, "macos", std::nullopt, true}})));
  model->login("alice", "secret", false, false);
  waitFor([&] { return isShown(window(), "device-revoke-5"); }, "device rows");
  settleShown();
  findItem(window(), "device-revoke-5")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window(), Qt::Key_Return);
  waitFor([&] { return isShown(window(), "revokeAlert-message"); }, "revoke alert");
  settleShown();
  auto* accept = findItem(window(), "revokeAlert-accept");
  for (int press = 0; press < 4 && !accept->hasActiveFocus(); ++press)
    QTest::keyClick(window(), Qt::Key_Tab);
  ASSERT_TRUE(accept->hasActiveFocus());
  QTest::keyClick(window(), Qt::Key_Escape);
  waitFor([&] { return findItem(window(), "device-revoke-5")->isEnabled(); }, "closed");
  settleShown();
  QTest::keyClick(window(), Qt::Key_Return);
  waitFor([&] { return isShown(window(), "revokeAlert-message"); }, "revoke alert again");
  expectMatches("alert-revoke-reopened");
  view->cancelRevoke();

  signIn(sampleAccount(fiftyServers()));
  model->selectServer("s25");
  waitFor([&] { return isShown(window(), "server-selector"); }, "home");
  findItem(window(), "server-selector")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window(), Qt::Key_Return);
  waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet");
  expectMatches("sheet-servers-fifty");
  view->closeServers();

  view->setTab(QStringLiteral("alerts"));
  waitFor([&] { return isShown(window(), "noticesMore") && !model->isLoadingNotices.value(); },
          "first page");
  findItem(window(), "noticesMore")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window(), Qt::Key_Return);
  waitFor([&] { return service->count("notices") == 2 && !model->isLoadingNotices.value(); },
          "next page");
  auto* first = findItem(window(), "notice-" + std::string(30, '0') + "21");
  ASSERT_NE(first, nullptr);
  waitFor([&] { return first->hasActiveFocus(); }, "the first new row focused");
  expectMatches("notices-after-more");
}

// Where the member looks: a next page's progress and its failure by "더 보기" at the bottom of a
// long list, the button focused; the server sheet after the expiry reminder closed over it, the
// row the member had reached focused again, in view.
TEST_F(ScreenshotTest, ProgressByTheButtonAndASheetAfterAnAlert) {
  auto nextPage = std::make_shared<FakeGate>();
  service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
      .then(ServiceReply<NoticePage>::gated(nextPage, std::nullopt,
                                            std::make_exception_ptr(std::runtime_error("down"))));
  openWindow();
  signIn(sampleAccount(fiftyServers()));
  view->setTab(QStringLiteral("alerts"));
  waitFor([&] { return isShown(window(), "noticesMore") && !model->isLoadingNotices.value(); },
          "first page");
  tabTo("noticesRefresh", "noticesMore");
  QTest::keyClick(window(), Qt::Key_Return);
  waitFor([&] { return nextPage->waiting() == 1; }, "next page asked for");
  holdStill("noticesMoreLoading");
  expectMatches("notices-more-loading");
  nextPage->open();
  waitFor([&] { return !model->isLoadingNotices.value(); }, "the page failed");
  expectMatches("notices-more-failed");

  view->setTab(QStringLiteral("home"));
  model->selectServer("s25");
  waitFor([&] { return isShown(window(), "server-selector"); }, "home");
  findItem(window(), "server-selector")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window(), Qt::Key_Return);
  waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet");
  settleShown();
  QTest::keyClick(window(), Qt::Key_Down);
  QTest::keyClick(window(), Qt::Key_Down);
  model->expiryReminder.set(std::string("3일 남았습니다."));
  waitFor([&] { return isShown(window(), "expiryAlert-message"); }, "expiry alert");
  settleShown();
  // Its button (Xvfb's window is not the active one, which an alert's Return needs).
  click(window(), "expiryAlert-accept");
  waitFor([&] { return !isShown(window(), "expiryAlert-message"); }, "expiry alert closed");
  auto* row = findItem(window(), "server-s27");
  ASSERT_NE(row, nullptr);
  waitFor([&] { return row->property("visualFocus").toBool(); }, "s27 focused again");
  expectMatches("sheet-servers-after-alert");
  view->closeServers();
}

// Slow and failed operations as a member at the keyboard sees them: a held login with the focus
// on "로그인 취소" by its progress; a held revocation of all devices, its button focused and drawn
// disabled with the progress beside it, then its failure under it; a failed revocation of one
// device, its failure under its row; a failed next page with the focus left on the notice the
// member moved to; the first new notice focused after the expiry reminder closed over the page's
// arrival, and after the last page; the menu opened by F10 with its current item highlighted.
TEST_F(ScreenshotTest, SlowAndFailedOperationsWhereTheMemberLooks) {
  const auto down = std::make_exception_ptr(std::runtime_error("down"));
  auto failedPage = std::make_shared<FakeGate>();
  auto pageUnderAlert = std::make_shared<FakeGate>();
  NoticePage lastPage = noticePage(41);
  lastPage.hasMore = false;
  service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
      .then(ServiceReply<NoticePage>::gated(failedPage, std::nullopt, down))
      .then(ServiceReply<NoticePage>::gated(pageUnderAlert, noticePage(21)))
      .then(ServiceReply<NoticePage>::ok(lastPage));
  openWindow();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");

  auto login = holdRefusedLogin();
  settleShown();
  findItem(window(), "loginPassword")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window(), Qt::Key_Return);
  auto* cancel = findItem(window(), "loginCancel");
  waitFor([&] { return cancel->property("visualFocus").toBool(); }, "로그인 취소 focused");
  holdStill("loginBusy");
  expectMatches("login-busy-keyboard");
  login->open();
  waitFor([&] { return !model->isLoggingIn.value(); }, "login failed");

  const std::vector<RegisteredDevice> devices{{3, "windows", "2026-12-01 09:30", false},
                                              {4, "android", "2026-11-20 21:05", false},
                                              {5, "ios", std::nullopt, false},
                                              {6, "windows", std::nullopt, false},
                                              {99, "macos", std::nullopt, true}};
  const auto refuse = [&] {
    service->loginScript.then(
        ServiceReply<AccountSession>::fail(MemberFailure::deviceLimit(devices)));
    model->login("alice", "secret", false, false);
    waitFor([&] { return isShown(window(), "device-revoke-3"); }, "device rows");
    settleShown();
  };
  // Started by keyboard; confirmed with the alert's button (Xvfb's window is not the active one,
  // which an alert's Return needs).
  const auto revokeFrom = [&](const char* opener, const char* accept) {
    findItem(window(), opener)->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window(), Qt::Key_Return);
    waitFor([&] { return isShown(window(), accept); }, "revocation alert");
    settleShown();
    click(window(), accept);
  };
  const auto unavailable =
      std::make_exception_ptr(MemberFailure(MemberFailureKind::serviceUnavailable));
  auto revocation = std::make_shared<FakeGate>();
  service->revokeScript.then(
      ServiceReply<FakeNothing>::gated(revocation, std::nullopt, unavailable));
  refuse();
  revokeFrom("loginRevokeAll", "revokeAllAlert-accept");
  auto* revokeAll = findItem(window(), "loginRevokeAll");
  waitFor([&] { return revocation->waiting() == 1 && revokeAll->property("visualFocus").toBool(); },
          "revoking, its button focused");
  holdStill("loginRevokeAllBusy");
  expectMatches("login-revoke-all-busy");
  revocation->open();
  waitFor([&] { return !model->isRevokingDevice.value(); }, "the revocation failed");
  expectMatches("login-revoke-all-failed");

  model->cancelLogin();
  service->revokeScript.then(
      ServiceReply<FakeNothing>::gated(std::make_shared<FakeGate>(), std::nullopt, unavailable));
  service->revokeScript.queued.back().gate->open();
  refuse();
  // From the screen's top, wherever the failed revoke-all left the view: the picture is then the
  // same however the rows' rebuilding and the earlier scroll met.
  findItem(window(), "contentScroll")
      ->property("contentItem")
      .value<QQuickItem*>()
      ->setProperty("contentY", 0);
  settleShown();
  revokeFrom("device-revoke-4", "revokeAlert-accept");
  waitFor([&] { return !model->isRevokingDevice.value() && isShown(window(), "device-error-4"); },
          "the revocation failed");
  auto* row = findItem(window(), "device-revoke-4");
  waitFor([&] { return row->property("visualFocus").toBool(); }, "its 삭제 focused again");
  expectMatches("login-revoke-one-failed");
  model->cancelLogin();

  signIn();
  view->setTab(QStringLiteral("alerts"));
  waitFor([&] { return isShown(window(), "noticesMore") && !model->isLoadingNotices.value(); },
          "first page");
  tabTo("noticesRefresh", "noticesMore");
  QTest::keyClick(window(), Qt::Key_Return);
  waitFor([&] { return failedPage->waiting() == 1; }, "next page asked for");
  // Each step laid out and still before the next, as a member's keys come: the view then follows
  // the focus the same way on every run.
  settleShown();
  for (int press = 0; press < 8; ++press) {
    QTest::keyClick(window(), Qt::Key_Backtab);
    settleShown();
  }
  failedPage->open();
  waitFor([&] { return !model->isLoadingNotices.value(); }, "the page failed");
  expectMatches("notices-more-failed-row-focused");

  findItem(window(), "noticesMore")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window(), Qt::Key_Return);
  waitFor([&] { return pageUnderAlert->waiting() == 1; }, "next page asked for again");
  model->expiryReminder.set(std::string("이용 가능일 3일 남음"));
  waitFor([&] { return isShown(window(), "expiryAlert-message"); }, "expiry alert");
  pageUnderAlert->open();
  waitFor([&] { return !model->isLoadingNotices.value(); }, "the page under the alert");
  settleShown();
  click(window(), "expiryAlert-accept");
  auto* first = findItem(window(), "notice-" + std::string(30, '0') + "21");
  ASSERT_NE(first, nullptr);
  waitFor([&] { return first->property("visualFocus").toBool(); }, "the first new row focused");
  expectMatches("notices-after-alert");

  findItem(window(), "noticesMore")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window(), Qt::Key_Return);
  auto* last = findItem(window(), "notice-" + std::string(30, '0') + "41");
  waitFor(
      [&] {
        last = findItem(window(), "notice-" + std::string(30, '0') + "41");
        return last != nullptr && last->property("visualFocus").toBool();
      },
      "the last page's first row focused");
  expectMatches("notices-last-page-keyboard");

  view->setTab(QStringLiteral("home"));
  waitFor([&] { return isShown(window(), "server-selector"); }, "home");
  findItem(window(), "server-selector")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window(), Qt::Key_F10);
  waitFor([&] { return isShown(window(), "menuRemove"); }, "menu open");
  auto* remove = findItem(window(), "menuRemove");
  waitFor([&] { return remove->property("highlighted").toBool(); }, "its first item current");
  expectMatches("menu-current");
  QTest::keyClick(window(), Qt::Key_Escape);
  waitFor([&] { return !isShown(window(), "menuRemove"); }, "menu closed");
}

// A long device list as a member sees a revocation from it: row 12's "삭제" at the list's foot
// pressed by keyboard, its revocation failed, the text under the row in view with the focus back
// on the button; row 6's "삭제" clicked, its revocation held, the view where the member clicked
// with the row's progress beside its button.
TEST_F(ScreenshotTest, RevocationsFromALongDeviceList) {
  openWindow();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  std::vector<RegisteredDevice> devices;
  const char* platforms[] = {"windows", "android", "ios", "linux"};
  for (int id = 1; id <= 12; ++id) devices.push_back({id, platforms[id % 4], std::nullopt, false});
  devices.push_back({99, "macos", std::nullopt, true});
  const auto refuse = [&] {
    service->loginScript.then(
        ServiceReply<AccountSession>::fail(MemberFailure::deviceLimit(devices)));
    model->login("alice", "secret", false, false);
    waitFor([&] { return isShown(window(), "device-revoke-12"); }, "device rows");
    settleShown();
  };
  const auto unavailable =
      std::make_exception_ptr(MemberFailure(MemberFailureKind::serviceUnavailable));

  service->revokeScript.then(
      ServiceReply<FakeNothing>::fail(MemberFailure(MemberFailureKind::serviceUnavailable)));
  refuse();
  auto* last = findItem(window(), "device-revoke-12");
  last->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window(), Qt::Key_Return);
  waitFor([&] { return isShown(window(), "revokeAlert-accept"); }, "revocation alert");
  settleShown();
  // Xvfb's window is not the active one, which an alert's Return needs.
  click(window(), "revokeAlert-accept");
  waitFor([&] { return !model->isRevokingDevice.value() && isShown(window(), "device-error-12"); },
          "the revocation failed");
  waitFor([&] { return last->property("visualFocus").toBool(); }, "its 삭제 focused again");
  expectMatches("login-revoke-last-row-failed");
  model->cancelLogin();

  auto held = std::make_shared<FakeGate>();
  service->revokeScript.then(ServiceReply<FakeNothing>::gated(held, std::nullopt, unavailable));
  refuse();
  click(window(), "device-revoke-6");
  waitFor([&] { return isShown(window(), "revokeAlert-accept"); }, "revocation alert");
  settleShown();
  click(window(), "revokeAlert-accept");
  waitFor([&] { return held->waiting() == 1 && isShown(window(), "device-busy-6"); },
          "revoking, its progress shown");
  holdStill("device-busy-6");
  expectMatches("login-revoke-one-busy-mouse");
  held->open();
  waitFor([&] { return !model->isRevokingDevice.value(); }, "the revocation failed");
  model->cancelLogin();
}

TEST_F(ScreenshotTest, LongValuesConnectingAndErrors) {
  openWindow();
  signIn(longAccount());
  model->selectServer("kr-2");  // home names the chosen server
  walkHome({.connecting = "home-connecting-long-server",
            .errors = {{"home-error", model_text::connectionLost}}},
           visitor);
  walkServerSheet({}, "sheet-servers-long-error", visitor);

  Notice notice = sampleNotice("0123456789abcdef0123456789abcdef");
  notice.title = longNoticeTitle();
  walkNotices({.notices = {notice},
               .failed = true,
               .list = "notices-long-error",
               .sheet = "sheet-notice-long"},
              visitor);
  walkAccount({.tab = "account-long-name", .noProfile = "account-no-profile"}, visitor);
}

TEST_F(ScreenshotTest, QuitFailureAndUninstallAlerts) {
  auto alerts = std::make_shared<MacUninstallAlerts>([] {});
  openWindow([&](MacOVViewParts& parts) { parts.uninstallAlerts = alerts; });
  signIn();
  walkQuitFailureAndUninstallAlerts(*alerts, {{"alert-uninstall", removalConfirmation()}}, visitor);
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
  // The pictures these mismatches leave are removed, and only they: tests running beside this
  // one leave theirs in the same folder when they fail.
  anchors->setProperty("horizontalCenterOffset", 4);
  const auto shifted = compareWithReference(photograph(), "home-idle");
  EXPECT_FALSE(shifted.matches) << "a 4 px shift passed";
  removePictures(shifted);
  anchors->setProperty("horizontalCenterOffset", 0);
  EXPECT_TRUE(compareWithReference(photograph(), "home-idle").matches);
  auto* title = findItem(window(), "homeTitle");
  title->setProperty("color", QColor(Qt::white));
  const auto recoloured = compareWithReference(photograph(), "home-idle");
  EXPECT_FALSE(recoloured.matches) << "a changed label colour passed";
  removePictures(recoloured);
}

TEST_F(ScreenshotTest, NoticesAccountPaymentSheetsAndAlerts) {
  openWindow();
  signIn();
  Notice first = sampleNotice("0123456789abcdef0123456789abcdef");
  first.title = "서비스 점검 안내";
  first.content = "12월 20일 새벽 2시부터 4시까지 점검합니다.\n<b>x</b>";
  Notice second = sampleNotice("fedcba9876543210fedcba9876543210");
  second.title = "새 서버가 추가되었습니다";
  walkNotices({.none = "notices-empty",
               .notices = {first, second},
               .more = true,
               .list = "notices-list",
               .sheet = "sheet-notice"},
              visitor);
  walkAccount({.tab = "account", .logoutAlert = "alert-logout"}, visitor);
  walkPayment(visitor);

  view->setTab(QStringLiteral("home"));
  walkServerSheet("sheet-servers", {}, visitor);

  walkExpiryAlert(visitor);
  walkRemovalCover(visitor);
}

}  // namespace
}  // namespace tesk::testing
