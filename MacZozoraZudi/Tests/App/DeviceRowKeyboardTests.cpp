// A device's "삭제" in a long list of a refused login, by keyboard and by mouse: the view stays
// where the member was while its revocation runs, and its failure shows wholly in view under the
// row, also at the list's foot. CI runs these at scale 1 and 2.
#include <gtest/gtest.h>

#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWheelEvent>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "App/KeyboardFixture.hpp"
#include "TeskCore/membership/MemberFailure.hpp"

namespace tesk::testing {
namespace {

// The failure text of a revocation whose first device failed, as the model writes it.
constexpr const char* firstRevocationFailed =
    "삭제 완료 0대 · 삭제 실패 1대. 다시 로그인하여 최신 기기 목록을 확인해주세요.";

// Twelve removable devices, 1 to 12 (the current one, 99, follows them).
std::vector<std::int64_t> twelveDevices() {
  std::vector<std::int64_t> ids(12);
  std::iota(ids.begin(), ids.end(), 1);
  return ids;
}

class DeviceRowTest : public AlertKeyboardTest {
 protected:
  QQuickItem* flickable() {
    return findItem(window(), "contentScroll")->property("contentItem").value<QQuickItem*>();
  }
  // Turns the mouse wheel over the content, a notch at a time, until `name` lies wholly in the
  // view, each notch's scroll run to its end.
  void wheelTo(const char* name) {
    auto* target = findItem(window(), name);
    ASSERT_NE(target, nullptr) << name;
    auto* view = flickable();
    const auto inView = [&] {
      const QRectF box = target->mapRectToScene(QRectF(0, 0, target->width(), target->height()));
      const QRectF shown = view->mapRectToScene(QRectF(0, 0, view->width(), view->height()));
      return shown.contains(box);
    };
    const QPointF over = view->mapToScene(QPointF(view->width() / 2, view->height() / 2));
    for (int notch = 0; notch < 40 && !inView(); ++notch) {
      QWheelEvent wheel(over, window()->mapToGlobal(over), QPoint(), QPoint(0, -120), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      // A notch a tenth of a second after the last, as a hand turns it: the view scrolls by the
      // time between notches.
      wheelTime_ += 100;
      wheel.setTimestamp(wheelTime_);
      QCoreApplication::sendEvent(window(), &wheel);
      waitFor([&] { return !view->property("moving").toBool(); }, "the wheel's scroll");
      settle(window());
    }
    ASSERT_TRUE(inView()) << "the wheel never brought " << name << " into view";
  }
  quint64 wheelTime_ = 1'000'000;
  // Confirms the open revocation alert as its starter did: by keys or by mouse.
  void confirm(bool byKeys) {
    waitFor([&] { return isShown(window(), "revokeAlert-accept"); }, "revocation alert");
    letOpen();
    if (byKeys) {
      focus("revokeAlert-accept");
      press(Qt::Key_Space);
    } else {
      click(window(), "revokeAlert-accept");
    }
    waitFor([&] { return !isShown(window(), "revokeAlert-accept"); }, "alert closed");
  }
};

// Row 12's "삭제" at the foot of 12 removable devices, reached by Tab or by the wheel and pressed
// by Return or a click, its revocation failing at once or after a held answer: its failure text
// shows once, wholly in view with the button, which has the focus back, at the first and the
// smallest window size. (The focus came back, but the text lay below the view.)
TEST_F(DeviceRowTest, AFailedRevocationFromTheLastRowShowsItsTextInView) {
  open();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  const auto unavailable =
      std::make_exception_ptr(MemberFailure(MemberFailureKind::serviceUnavailable));
  const struct {
    const char* name;
    bool byKeys;
    bool held;
    bool smallest;
  } cases[] = {
      {"keys, failing at once", true, false, false},
      {"keys, held then failing", true, true, false},
      {"keys, failing at once, smallest window", true, false, true},
      {"mouse, failing at once", false, false, false},
      {"mouse, held then failing", false, true, false},
      {"mouse, held then failing, smallest window", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sizeWindow(c.smallest);
    auto gate = std::make_shared<FakeGate>();
    if (c.held)
      service->revokeScript.then(ServiceReply<FakeNothing>::gated(gate, std::nullopt, unavailable));
    else
      service->revokeScript.then(
          ServiceReply<FakeNothing>::fail(MemberFailure(MemberFailureKind::serviceUnavailable)));
    showDeviceLimit(twelveDevices());
    if (c.byKeys) {
      focus("device-revoke-12");
      press(Qt::Key_Return);
    } else {
      wheelTo("device-revoke-12");
      click(window(), "device-revoke-12");
    }
    confirm(c.byKeys);
    if (c.held) {
      waitFor([&] { return gate->waiting() == 1; }, "revocation under way");
      letSettle();
      gate->open();
    }
    waitFor([&] { return !model->isRevokingDevice.value(); }, "the revocation failed");
    ASSERT_EQ(model->loginError.value(), std::optional<std::string>(firstRevocationFailed));
    letSettle();
    const auto texts = shownItems("QQuickText", firstRevocationFailed);
    ASSERT_EQ(texts.size(), 1u) << "the failure shown once";
    expectInView(texts.front(), "the failure text");
    EXPECT_EQ(focusedName(), "device-revoke-12");
    if (c.byKeys) expectFocusWithRing("device-revoke-12");
    expectInView(findItem(window(), "device-revoke-12"), "its 삭제");
    model->cancelLogin();
    waitFor([&] { return !isShown(window(), "loginRevokeAll"); }, "back to the form");
  }
}

// A device's "삭제" clicked once the wheel brought it into view, in the list's middle or at its
// foot, then the alert's button clicked, the server holding the answer: while the revocation runs
// the view stays where the member was, the pressed button (with the focus) and its progress in
// view. (The view went to the list's top, the row and its progress out of view.)
TEST_F(DeviceRowTest, TheViewStaysStillWhileOneDevicesRevocationRunsByMouse) {
  open();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  const struct {
    const char* name;
    const char* button;
    const char* busy;
    bool smallest;
  } cases[] = {
      {"row 6", "device-revoke-6", "device-busy-6", false},
      {"row 12, at the list's foot", "device-revoke-12", "device-busy-12", false},
      {"row 12, smallest window", "device-revoke-12", "device-busy-12", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sizeWindow(c.smallest);
    auto gate = std::make_shared<FakeGate>();
    service->revokeScript.then(ServiceReply<FakeNothing>::gated(
        gate, std::nullopt,
        std::make_exception_ptr(MemberFailure(MemberFailureKind::serviceUnavailable))));
    showDeviceLimit(twelveDevices());
    wheelTo(c.button);
    click(window(), c.button);
    // Where the member was once the click put the focus on the button.
    letSettle();
    const double before = scrollOf("contentScroll").at;
    confirm(false);
    waitFor([&] { return gate->waiting() == 1; }, "revocation under way");
    letSettle();
    // The revocation shows as running: the row is held, its progress shown.
    ASSERT_TRUE(isShown(window(), c.busy)) << "no progress by the pressed row";
    EXPECT_EQ(scrollOf("contentScroll").at, before) << "the view moved";
    EXPECT_EQ(focusedName(), c.button);
    expectInView(findItem(window(), c.button), "the pressed 삭제");
    expectInView(findItem(window(), c.busy), "its progress");
    gate->open();
    waitFor([&] { return !model->isRevokingDevice.value(); }, "the revocation failed");
    model->cancelLogin();
    waitFor([&] { return !isShown(window(), "loginRevokeAll"); }, "back to the form");
  }
}

}  // namespace
}  // namespace tesk::testing
