// The window by keyboard through slow and failed operations: while what the member started runs,
// the focus stays on a visible control with the operation's progress in view; a next page, also
// the last one or one that arrives under an alert, hands the focus to its first new notice;
// results and failures show where the member looks, and never scroll away the control the member
// moved to. CI runs these at scale 1 and 2.
#include <gtest/gtest.h>

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "App/KeyboardFixture.hpp"
#include "TeskCore/membership/MemberFailure.hpp"

namespace tesk::testing {
namespace {

// The failure text of a revocation whose first device failed, as the model writes it.
constexpr const char* firstRevocationFailed =
    "삭제 완료 0대 · 삭제 실패 1대. 다시 로그인하여 최신 기기 목록을 확인해주세요.";

std::string noticeName(int number) {
  const std::string digits = std::to_string(number);
  return "notice-" + std::string(32 - digits.size(), '0') + digits;
}

// WCAG's relative luminance and contrast ratio.
double luminance(QRgb rgb) {
  const auto channel = [](int value) {
    const double c = value / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
}
double contrast(QRgb a, QRgb b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string describe(QRgb rgb) {
  return "rgb(" + std::to_string(qRed(rgb)) + "," + std::to_string(qGreen(rgb)) + "," +
         std::to_string(qBlue(rgb)) + ")";
}

// "더 보기" pressed by keyboard for the last page: the first new notice takes the focus, ringed and
// in view, at any window size; with an empty last page the last notice does. (The button hid
// while it had the focus, which fell to "공지 새로고침" at the top, the list scrolled up.)
TEST_F(AlertKeyboardTest, TheLastPageByKeyboardPutsTheFocusOnItsFirstNewRow) {
  NoticePage empty;
  empty.hasMore = true;  // an empty page ends the list whatever its flag says
  const struct {
    const char* name;
    NoticePage page;
    bool smallest;
    std::string focused;
  } cases[] = {
      {"a last page of 20", noticePage(21, false), false, noticeName(21)},
      {"a last page of 20, smallest window", noticePage(21, false), true, noticeName(21)},
      {"an empty page", empty, false, noticeName(20)},
  };
  std::vector<std::shared_ptr<FakeGate>> gates;
  for (const auto& c : cases) {
    gates.push_back(std::make_shared<FakeGate>());
    service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
        .then(ServiceReply<NoticePage>::gated(gates.back(), c.page));
  }
  open();
  signIn();
  view->setTab(QStringLiteral("alerts"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) view->member()->refreshNotices();
    waitForFirstPage();
    sizeWindow(c.smallest);
    focus("noticesMore");
    press(Qt::Key_Return);
    waitFor([&] { return gates[i]->waiting() == 1; }, "next page asked for");
    gates[i]->open();
    waitFor([&] { return !model->isLoadingNotices.value(); }, "the last page");
    auto* row = findItem(window(), c.focused);
    ASSERT_NE(row, nullptr);
    spinUntil([&] { return row->hasActiveFocus(); }, std::chrono::seconds(2));
    letSettle();
    expectFocusWithRing(c.focused.c_str());
    expectFocusInView();
    EXPECT_FALSE(isShown(window(), "noticesMore")) << "no more pages, yet 더 보기 shows";
    EXPECT_GT(scrollOf("contentScroll").at, 0) << "the list went back to its top";
  }
}

// A revocation whose first device fails, started by keyboard from "삭제 가능한 기기 전체 삭제" or a
// device's "삭제": its text is shown once, wholly in view, with the control it was started from,
// which has the focus back with its ring, at the first and the smallest window size. (The text
// stood below the view, out of sight even after a Tab.)
TEST_F(AlertKeyboardTest, AFailedRevocationShowsItsTextInViewByItsControl) {
  open();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  const struct {
    const char* name;
    const char* opener;
    const char* accept;
    bool smallest;
  } cases[] = {
      {"all, first size", "loginRevokeAll", "revokeAllAlert-accept", false},
      {"all, smallest window", "loginRevokeAll", "revokeAllAlert-accept", true},
      {"one device, first size", "device-revoke-3", "revokeAlert-accept", false},
      {"one device, smallest window", "device-revoke-3", "revokeAlert-accept", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sizeWindow(c.smallest);
    service->revokeScript.then(
        ServiceReply<FakeNothing>::fail(MemberFailure(MemberFailureKind::serviceUnavailable)));
    showDeviceLimit({3, 4, 5, 6});
    revokeFrom(c.opener, c.accept);
    waitFor([&] { return !model->isRevokingDevice.value(); }, "the revocation failed");
    ASSERT_EQ(model->loginError.value(), std::optional<std::string>(firstRevocationFailed));
    letSettle();
    const auto texts = shownItems("QQuickText", firstRevocationFailed);
    ASSERT_EQ(texts.size(), 1u) << "the failure shown once";
    expectInView(texts.front(), "the failure text");
    expectFocusWithRing(c.opener);
    expectFocusInView();
    // Back to the form: the next login's refusal starts afresh.
    model->cancelLogin();
    waitFor([&] { return !isShown(window(), "loginRevokeAll"); }, "back to the form");
  }
}

// While a login (Return in the password field) or a revocation of all devices runs, the focus is
// on a visible control with its ring: "로그인 취소", or the pressed "삭제 가능한 기기 전체 삭제",
// drawn as disabled and doing nothing, each with its progress in view; Shift+Tab and Tab go on
// from it and back. The login's end gives the focus back to the password field. (The focus was on
// the screen's loader: no ring, no progress in view, and Tab went to the top.)
TEST_F(AlertKeyboardTest, HeldOperationsKeepTheFocusOnAVisibleControl) {
  open();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");

  // A login held.
  auto login = holdRefusedLogin();
  focus("loginPassword");
  press(Qt::Key_Return);
  waitFor([&] { return login->waiting() == 1; }, "login under way");
  letSettle();
  expectFocusWithRing("loginCancel");
  expectFocusInView();
  expectInView(findItem(window(), "loginBusy"), "the login's progress");
  press(Qt::Key_Backtab);
  expectFocusWithRing("loginSignup");
  expectFocusInView();
  press(Qt::Key_Tab);
  expectFocusWithRing("loginCancel");
  login->open();
  waitFor([&] { return !model->isLoggingIn.value(); }, "login failed");
  letSettle();
  expectFocusWithRing("loginPassword");

  // A revocation of all devices held.
  auto revocation = std::make_shared<FakeGate>();
  service->revokeScript.then(ServiceReply<FakeNothing>::gated(revocation));
  showDeviceLimit({3, 4, 5, 6});
  revokeFrom("loginRevokeAll", "revokeAllAlert-accept");
  waitFor([&] { return revocation->waiting() == 1; }, "revocation under way");
  letSettle();
  expectFocusWithRing("loginRevokeAll");
  expectFocusInView();
  auto* held = findItem(window(), "loginRevokeAll");
  EXPECT_FALSE(held->property("looksEnabled").toBool()) << "drawn as an enabled button";
  const auto indicators = shownItems("QQuickBusyIndicator");
  ASSERT_EQ(indicators.size(), 1u) << "one progress indicator";
  expectInView(indicators.front(), "the revocation's progress");
  press(Qt::Key_Space);
  EXPECT_FALSE(isShown(window(), "revokeAllAlert-message")) << "the held button acted";
  press(Qt::Key_Backtab);
  expectFocusWithRing("loginSignup");
  press(Qt::Key_Tab);
  expectFocusWithRing("loginRevokeAll");
  expectFocusInView();
  revocation->open();
  waitFor([&] { return !model->isRevokingDevice.value(); }, "revoked");
}

// The automatic login refused for the device limit: the focus leaves the hidden "로그인 취소" for
// the first device's "삭제", ringed and in view, where Space only asks to revoke that device: the
// device list stays. (The focus stayed on "로그인 취소", hidden, and Space cancelled the login:
// the device rows and "삭제 가능한 기기 전체 삭제" went.)
TEST_F(AlertKeyboardTest,
       TheAutomaticLoginRefusedForTheDeviceLimitLeavesTheFocusOnAVisibleControl) {
  service->automaticLoginScript.then(
      ServiceReply<std::optional<MemberCredentials>>::ok(MemberCredentials{"alice", "secret"}));
  service->loginScript.then(ServiceReply<AccountSession>::fail(
      MemberFailure::deviceLimit({{3, "windows", std::nullopt, false},
                                  {4, "android", std::nullopt, false},
                                  {99, "macos", std::nullopt, true}})));
  open();
  network(true);
  waitFor([&] { return service->count("login(alice") == 1 && !model->isLoggingIn.value(); },
          "the automatic login refused");
  waitFor([&] { return isShown(window(), "device-revoke-3"); }, "device rows");
  letSettle();
  auto* focused = window()->activeFocusItem();
  ASSERT_NE(focused, nullptr);
  EXPECT_TRUE(focused->isVisible()) << focusedName() << " has the focus, hidden";
  expectFocusWithRing("device-revoke-3");
  expectFocusInView();
  press(Qt::Key_Space);
  letOpen();
  EXPECT_TRUE(isShown(window(), "revokeAlert-message")) << "Space did not ask to revoke";
  EXPECT_FALSE(model->limitDevices.value().empty()) << "the login was cancelled";
  press(Qt::Key_Escape);
  waitFor([&] { return !isShown(window(), "revokeAlert-message"); }, "alert closed");
  letSettle();
  EXPECT_TRUE(isShown(window(), "device-revoke-3")) << "the device rows went";
  EXPECT_TRUE(isShown(window(), "loginRevokeAll"));
  expectFocusWithRing("device-revoke-3");
}

// "로그아웃" confirmed in its alert while the service holds the answer, by keyboard and by mouse:
// the focus stays on the pressed button, now "로그아웃 중…", drawn as disabled and doing nothing
// (ringed when the keyboard pressed it); Shift+Tab and Tab go on from it and back. (The button was
// disabled and the focus fell to the screen's loader: no ring, and Tab went to "고객센터".)
TEST_F(AlertKeyboardTest, AHeldLogoutKeepsTheFocusOnItsButton) {
  open();
  for (const bool byMouse : {false, true}) {
    SCOPED_TRACE(byMouse ? "mouse" : "keyboard");
    auto logout = std::make_shared<FakeGate>();
    service->clearSavedLoginScript.then(ServiceReply<FakeNothing>::gated(logout));
    signIn();
    view->setTab(QStringLiteral("account"));
    waitFor([&] { return isShown(window(), "accountLogout"); }, "account");
    settle(window());
    if (byMouse) {
      click(window(), "accountLogout");
      waitFor([&] { return isShown(window(), "logoutAlert-accept"); }, "logout alert");
      letOpen();
      click(window(), "logoutAlert-accept");
    } else {
      focus("accountLogout");
      press(Qt::Key_Return);
      waitFor([&] { return isShown(window(), "logoutAlert-accept"); }, "logout alert");
      letOpen();
      focus("logoutAlert-accept");
      press(Qt::Key_Space);
    }
    waitFor([&] { return logout->waiting() == 1 && !isShown(window(), "logoutAlert-accept"); },
            "logging out");
    letSettle();
    auto* button = findItem(window(), "accountLogout");
    ASSERT_TRUE(model->isLoggingOut.value());
    EXPECT_EQ(button->property("text").toString().toStdString(), "로그아웃 중…");
    EXPECT_EQ(window()->activeFocusItem(), button) << "the focus is on " << focusedName();
    EXPECT_FALSE(button->property("looksEnabled").toBool()) << "drawn as an enabled button";
    if (!byMouse) {
      expectFocusWithRing("accountLogout");
      expectFocusInView();
    }
    press(Qt::Key_Space);
    letOpen();
    EXPECT_FALSE(isShown(window(), "logoutAlert-message")) << "the held button acted";
    press(Qt::Key_Backtab);
    expectFocusWithRing("accountPayment");
    press(Qt::Key_Tab);
    expectFocusWithRing("accountLogout");
    logout->open();
    waitFor([&] { return !model->isLoggingOut.value() && !model->account.value(); }, "logged out");
    waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  }
}

// Shift+Tab from "더 보기" to a notice while its page loads, then the page fails: the notice keeps
// the focus, ringed and wholly in view, and the view stays where it was, at the first and the
// smallest window size. (The view scrolled to the error by the button and cut the notice off;
// later the failure made every notice anew, and the one with the focus, taking it back before the
// layout had placed it, pulled the view up by eight rows.)
TEST_F(AlertKeyboardTest, AFailedPageLeavesTheNoticeTheMemberMovedToInView) {
  const auto down = std::make_exception_ptr(std::runtime_error("down"));
  std::vector<std::shared_ptr<FakeGate>> gates{std::make_shared<FakeGate>(),
                                               std::make_shared<FakeGate>()};
  service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
      .then(ServiceReply<NoticePage>::gated(gates[0], std::nullopt, down))
      .then(ServiceReply<NoticePage>::gated(gates[1], std::nullopt, down));
  openNotices();
  for (std::size_t i = 0; i < gates.size(); ++i) {
    const bool smallest = i == 1;
    SCOPED_TRACE(smallest ? "smallest window" : "first size");
    sizeWindow(smallest);
    focus("noticesMore");
    press(Qt::Key_Return);
    waitFor([&] { return gates[i]->waiting() == 1; }, "next page asked for");
    for (int presses = 0; presses < 8; ++presses) press(Qt::Key_Backtab);
    const std::string row = focusedName();
    ASSERT_EQ(row, noticeName(13));
    expectFocusWithRing(row.c_str());
    expectFocusInView();
    const double before = scrollOf("contentScroll").at;
    const QPointer<QQuickItem> focused = window()->activeFocusItem();
    gates[i]->open();
    waitFor([&] { return !model->isLoadingNotices.value(); }, "the page failed");
    letSettle();
    expectFocusWithRing(row.c_str());
    expectFocusInView();
    EXPECT_EQ(scrollOf("contentScroll").at, before) << "the view moved";
    EXPECT_EQ(window()->activeFocusItem(), focused.data()) << "the notice was made anew";
  }
}

// F10 opens the menu on "VPN 구성 제거…": in the window's picture its fill stands out from the
// item beside it by at least 3:1, and Down moves that highlight to "테스크 종료"; the open menu's
// title "테스크" reads at least 4.5:1 on its fill. (The current item's fill was rgb(19,34,57)
// beside rgb(12,23,41), 1.1:1, with no ring; the title was white on light grey.)
TEST_F(AlertKeyboardTest, TheMenusCurrentItemStandsOutInThePicture) {
  open();
  signIn();
  waitFor([&] { return isShown(window(), "server-selector"); }, "home");
  focus("server-selector");
  press(Qt::Key_F10);
  waitFor([&] { return isShown(window(), "menuRemove"); }, "menu open");
  letSettle();
  const struct {
    const char* current;
    const char* other;
  } steps[] = {{"menuRemove", "menuQuit"}, {"menuQuit", "menuRemove"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.current);
    if (step.current != steps[0].current) press(Qt::Key_Down);
    letSettle();
    auto* current = findItem(window(), step.current);
    auto* other = findItem(window(), step.other);
    ASSERT_TRUE(current->property("highlighted").toBool());
    const QImage image = picture();
    const QRgb currentFill = fillOf(image, boxIn(image, current, 2));
    const QRgb otherFill = fillOf(image, boxIn(image, other, 2));
    EXPECT_GE(contrast(currentFill, otherFill), 3.0)
        << step.current << " " << describe(currentFill) << " beside " << describe(otherFill);
    // The open menu's title stays readable on its fill: its text's strongest pixel.
    const QRect title = boxIn(image, findItem(window(), "menuBarItem"), 2);
    const QRgb titleFill = fillOf(image, title);
    QRgb titleText = titleFill;
    for (int y = title.top(); y <= title.bottom(); ++y)
      for (int x = title.left(); x <= title.right(); ++x)
        if (contrast(image.pixel(x, y), titleFill) > contrast(titleText, titleFill))
          titleText = image.pixel(x, y);
    EXPECT_GE(contrast(titleText, titleFill), 4.5)
        << "the menu's title " << describe(titleText) << " on " << describe(titleFill);
  }
  press(Qt::Key_Escape);
  waitFor([&] { return !isShown(window(), "menuRemove"); }, "menu closed");
}

// The expiry reminder opens while "더 보기" loads and the page arrives under it: once the member
// closes it, the first new notice has the focus, ringed, at the view's top, as without the
// alert, also for the last page. (The focus went back to "더 보기", far below the new notices.)
TEST_F(AlertKeyboardTest, AnAlertDuringAPageLoadLeavesTheFocusOnTheFirstNewRow) {
  const struct {
    const char* name;
    bool more;
  } cases[] = {{"a page with more", true}, {"the last page", false}};
  std::vector<std::shared_ptr<FakeGate>> gates;
  for (const auto& c : cases) {
    gates.push_back(std::make_shared<FakeGate>());
    service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
        .then(ServiceReply<NoticePage>::gated(gates.back(), noticePage(21, c.more)));
  }
  open();
  signIn();
  view->setTab(QStringLiteral("alerts"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (i > 0) view->member()->refreshNotices();
    waitForFirstPage();
    focus("noticesMore");
    press(Qt::Key_Return);
    waitFor([&] { return gates[i]->waiting() == 1; }, "next page asked for");
    model->expiryReminder.set(std::string("이용 가능일 3일 남음"));
    waitFor([&] { return isShown(window(), "expiryAlert-message"); }, "the reminder");
    letOpen();
    gates[i]->open();
    waitFor([&] { return !model->isLoadingNotices.value(); }, "the page under the alert");
    letSettle();
    press(Qt::Key_Return);
    waitFor([&] { return !isShown(window(), "expiryAlert-message"); }, "the reminder closed");
    const std::string first = noticeName(21);
    auto* row = findItem(window(), first);
    ASSERT_NE(row, nullptr);
    spinUntil([&] { return row->hasActiveFocus(); }, std::chrono::seconds(2));
    letSettle();
    expectFocusWithRing(first.c_str());
    expectFocusInView();
    expectAtViewTop(row);
  }
}

// "더 보기" keeps the focus while its page loads and is drawn then as it is while disabled (during
// a refresh), pixel for pixel; enabled again it looks otherwise. (It was drawn enabled.)
TEST_F(AlertKeyboardTest, MoreNoticesIsDrawnDisabledWhileItsPageLoads) {
  auto nextPage = std::make_shared<FakeGate>();
  auto refresh = std::make_shared<FakeGate>();
  service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
      .then(ServiceReply<NoticePage>::gated(nextPage, noticePage(21)))
      .then(ServiceReply<NoticePage>::gated(refresh, noticePage(1)));
  openNotices();
  auto* more = findItem(window(), "noticesMore");
  const auto button = [&] {
    scrollToEnd();
    const QImage image = picture();
    return image.copy(boxIn(image, more, 3));
  };
  const QImage enabled = button();
  focus("noticesMore");
  press(Qt::Key_Return);
  waitFor([&] { return nextPage->waiting() == 1; }, "next page asked for");
  ASSERT_TRUE(more->hasActiveFocus());
  const QImage loading = button();
  nextPage->open();
  waitFor([&] { return !model->isLoadingNotices.value(); }, "next page");
  view->member()->refreshNotices();
  waitFor([&] { return refresh->waiting() == 1 && !more->isEnabled(); }, "refreshing");
  const QImage disabled = button();
  EXPECT_EQ(differing(loading, disabled), 0) << "drawn otherwise than disabled while loading";
  EXPECT_GT(differing(enabled, disabled), 20) << "the pictures cannot tell enabled from disabled";
  refresh->open();
  waitFor([&] { return !model->isLoadingNotices.value(); }, "refreshed");
}

}  // namespace
}  // namespace tesk::testing
