// What a screen reader is told of held and failed operations, read from Qt's accessibility
// interface of the items: each device's "삭제" named with its device, the progress indicators
// named, and the control an operation was started from described as running, then with its
// failure. CI runs these at scale 1 and 2.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QQuickItem>
#include <memory>
#include <string>

#include "App/KeyboardFixture.hpp"
#include "TeskCore/membership/MemberFailure.hpp"

namespace tesk::testing {
namespace {

// The failure text of a revocation whose first device failed, as the model writes it.
constexpr const char* firstRevocationFailed =
    "삭제 완료 0대 · 삭제 실패 1대. 다시 로그인하여 최신 기기 목록을 확인해주세요.";

class AccessibilityTest : public AlertKeyboardTest {
 protected:
  // What the accessibility interface of `name` reads for `kind` (name or description).
  std::string read(const std::string& name, QAccessible::Text kind) {
    auto* item = findItem(window(), name);
    if (item == nullptr) return "<missing " + name + ">";
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item);
    if (face == nullptr) return "<no interface for " + name + ">";
    return face->text(kind).toStdString();
  }
  void expectReads(const std::string& name, const std::string& label,
                   const std::string& description) {
    EXPECT_EQ(read(name, QAccessible::Name), label) << name << "'s name";
    EXPECT_EQ(read(name, QAccessible::Description), description) << name << "'s description";
  }
};

// Each "삭제" is named with its device (platform and registration number, which tell two
// Windows PCs apart). A held revocation, of all devices or of one, describes its control as
// running and names its indicator; once failed, the control that has the focus back is
// described with the failure the row shows. (Every button read "삭제", the indicators had no
// name, the held control read as an enabled button, and the failure was a separate label.)
TEST_F(AccessibilityTest, HeldAndFailedRevocationsAreToldOnTheirControls) {
  open();
  network(true);
  waitFor([&] { return view->currentScreen() == MacScreen::login; }, "login");
  const auto unavailable =
      std::make_exception_ptr(MemberFailure(MemberFailureKind::serviceUnavailable));
  const struct {
    const char* name;
    const char* opener;
    const char* accept;
    const char* busy;
    const char* busyName;
  } cases[] = {
      {"all devices", "loginRevokeAll", "revokeAllAlert-accept", "loginRevokeAllBusy",
       "삭제 가능한 기기 전체 삭제 중"},
      {"one device", "device-revoke-4", "revokeAlert-accept", "device-busy-4",
       "Windows PC 등록 번호 4 삭제 중"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<FakeGate>();
    service->revokeScript.then(ServiceReply<FakeNothing>::gated(gate, std::nullopt, unavailable));
    showDeviceLimit({3, 4});
    expectReads("device-revoke-3", "Windows PC 등록 번호 3 삭제", "");
    expectReads("device-revoke-4", "Windows PC 등록 번호 4 삭제", "");
    expectReads("loginRevokeAll", "삭제 가능한 기기 전체 삭제", "");

    revokeFrom(c.opener, c.accept);
    waitFor([&] { return gate->waiting() == 1; }, "revocation under way");
    letSettle();
    ASSERT_EQ(focusedName(), c.opener);
    ASSERT_TRUE(isShown(window(), c.busy));
    expectReads(c.opener, read(c.opener, QAccessible::Name), "삭제 중");
    EXPECT_EQ(read(c.busy, QAccessible::Name), c.busyName);

    gate->open();
    waitFor([&] { return !model->isRevokingDevice.value(); }, "the revocation failed");
    letSettle();
    ASSERT_EQ(focusedName(), c.opener);
    EXPECT_EQ(read(c.opener, QAccessible::Description), firstRevocationFailed);
    model->cancelLogin();
    waitFor([&] { return !isShown(window(), "loginRevokeAll"); }, "back to the form");
  }
}

// "더 보기" while its page loads is described as loading and its indicator is named; after a
// failed page it is described with the failure shown under it.
TEST_F(AccessibilityTest, AHeldAndAFailedPageAreToldOnMoreNotices) {
  auto gate = std::make_shared<FakeGate>();
  service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
      .then(ServiceReply<NoticePage>::gated(gate, std::nullopt,
                                            std::make_exception_ptr(std::runtime_error("down"))));
  openNotices();
  expectReads("noticesMore", "더 보기", "");
  focus("noticesMore");
  press(Qt::Key_Return);
  waitFor([&] { return gate->waiting() == 1; }, "next page asked for");
  letSettle();
  ASSERT_EQ(focusedName(), "noticesMore");
  expectReads("noticesMore", "더 보기", "불러오는 중");
  ASSERT_TRUE(isShown(window(), "noticesMoreLoading"));
  EXPECT_EQ(read("noticesMoreLoading", QAccessible::Name), "공지 불러오는 중");
  gate->open();
  waitFor([&] { return !model->isLoadingNotices.value(); }, "the page failed");
  letSettle();
  const std::string failure = textOf(window(), "noticesMoreError");
  ASSERT_TRUE(isShown(window(), "noticesMoreError"));
  ASSERT_FALSE(failure.empty());
  expectReads("noticesMore", "더 보기", failure);
}

}  // namespace
}  // namespace tesk::testing
