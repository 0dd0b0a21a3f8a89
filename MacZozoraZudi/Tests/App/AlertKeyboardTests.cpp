// The window's alerts and sheets with the keyboard and the menu: the menu works over any of
// them, Return presses an alert's default button, Escape closes a sheet.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "App/AppFixture.hpp"

namespace tesk::testing {
namespace {

class AlertKeyboardTest : public AppFixture {
 protected:
  void press(Qt::Key key) {
    settle(window());
    QTest::keyClick(window(), key);
    spinFor(std::chrono::milliseconds(20));
  }
  void showNotice() {
    model->notices.set({sampleNotice("0123456789abcdef0123456789abcdef")});
    view->openNotice(0);
  }
};

TEST_F(AlertKeyboardTest, TheMenuRemovesTheConfigurationOverAnyAlertOrSheet) {
  open();
  signIn();
  const struct {
    const char* name;
    std::function<void()> show;
    const char* shownItem;
  } cases[] = {
      {"logout alert", [&] { view->setProperty("confirmLogout", true); }, "logoutAlert-message"},
      {"expiry alert", [&] { model->expiryReminder.set(std::string("3일 남았습니다.")); },
       "expiryAlert-message"},
      {"notice sheet", [&] { showNotice(); }, "noticeSheetTitle"},
      {"server sheet", [&] { view->setProperty("showServers", true); }, "serverSheetTitle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.show();
    waitFor([&] { return isShown(window(), c.shownItem); }, c.name);
    EXPECT_FALSE(findItem(window(), "homeScreen")->isEnabled()) << "the content stays usable";
    const int before = removals;
    click(window(), "menuBarItem");
    waitFor([&] { return isShown(window(), "menuRemove"); }, "menu open");
    click(window(), "menuRemove");
    waitFor([&] { return removals == before + 1; }, "removal started");
    view->closeAlert(QStringLiteral("confirmLogout"));
    view->dismissExpiryReminder();
    view->closeNotice();
    view->closeServers();
    waitFor([&] { return !isShown(window(), c.shownItem); }, "closed");
  }
  EXPECT_TRUE(findItem(window(), "homeScreen")->isEnabled());
}

TEST_F(AlertKeyboardTest, ReturnPressesTheDefaultButtonAndEscapeClosesSheets) {
  open();
  signIn();
  // An alert that only informs: Return is its "확인".
  model->expiryReminder.set(std::string("3일 남았습니다."));
  waitFor([&] { return isShown(window(), "expiryAlert-message"); }, "expiry alert");
  press(Qt::Key_Return);
  waitFor([&] { return !model->expiryReminder.value().has_value(); }, "reminder cleared");

  // A destructive alert: Return is "취소", so a stray Return never logs out.
  view->setProperty("confirmLogout", true);
  waitFor([&] { return isShown(window(), "logoutAlert-message"); }, "logout alert");
  EXPECT_TRUE(findItem(window(), "logoutAlert-cancel")->property("prominent").toBool());
  EXPECT_TRUE(findItem(window(), "logoutAlert-accept")->property("destructive").toBool());
  press(Qt::Key_Return);
  waitFor([&] { return !view->property("confirmLogout").toBool(); }, "alert closed");
  EXPECT_TRUE(model->account.value().has_value()) << "Return logged out";

  showNotice();
  waitFor([&] { return isShown(window(), "noticeSheetTitle"); }, "notice sheet");
  press(Qt::Key_Escape);
  waitFor([&] { return !view->selectedNotice().isValid(); }, "notice sheet closed by Escape");

  view->setProperty("showServers", true);
  waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet");
  press(Qt::Key_Escape);
  waitFor([&] { return !view->property("showServers").toBool(); }, "server sheet closed");
}

}  // namespace
}  // namespace tesk::testing
