// The window with the keyboard in long views: the keys scroll where the focus is, the focused
// row stays in view, more notices put the focus on the first new row and show their progress,
// and Tab during a page load keeps the member's place. CI runs these at scale 1 and 2.
#include <gtest/gtest.h>

#include <QKeySequence>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/KeyboardFixture.hpp"

namespace tesk::testing {
namespace {

// A long notice is read with the keys alone: the sheet opens with its body focused, and the
// arrows, Page Up and Down, Home and End scroll it; the list under it scrolls the same way.
TEST_F(AlertKeyboardTest, TheKeysScrollWhereTheFocusIs) {
  open();
  signIn();
  view->setTab(QStringLiteral("alerts"));
  waitFor([&] { return service->count("notices") >= 1 && !model->isLoadingNotices.value(); },
          "notices loaded");
  std::vector<Notice> notices;
  for (char digit : std::string("123456789abcdef"))
    notices.push_back(sampleNotice(std::string(32, digit)));
  std::string content;
  for (int line = 1; line <= 120; ++line) content += "공지 본문 " + std::to_string(line) + "줄\n";
  notices[0].content = content + "끝";
  model->notices.set(notices);

  struct Step {
    Qt::Key key;
    const char* where;  // "down" (further than before), "up", "top" or "end"
  };
  const auto walk = [&](const char* area, const std::vector<Step>& steps) {
    SCOPED_TRACE(area);
    ASSERT_GT(scrollOf(area).end, 200) << "too short to scroll";
    for (const auto& step : steps) {
      SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
      const double before = scrollOf(area).at;
      press(step.key);
      const Scroll now = scrollOf(area);
      const std::string where = step.where;
      if (where == "down") {
        EXPECT_GT(now.at, before);
      } else if (where == "up") {
        EXPECT_LT(now.at, before);
      } else if (where == "top") {
        EXPECT_EQ(now.at, 0);
      } else {
        EXPECT_NEAR(now.at, now.end, 0.5);
      }
      // The focus stays on something the member sees, with its ring.
      expectFocusInView();
      EXPECT_TRUE(ringShown(window()->activeFocusItem())) << focusedName() << " has no ring";
    }
  };

  // The list, with the focus on its first row.
  waitFor([&] { return isShown(window(), "notice-11111111111111111111111111111111"); }, "rows");
  focus("notice-11111111111111111111111111111111");
  walk("contentScroll", {{Qt::Key_PageDown, "down"},
                         {Qt::Key_End, "end"},
                         {Qt::Key_PageUp, "up"},
                         {Qt::Key_Home, "top"}});

  view->openNotice(0);
  waitFor([&] { return isShown(window(), "noticeSheetContent"); }, "notice sheet");
  settle(window());
  EXPECT_TRUE(findItem(window(), "noticeSheetScroll")->hasActiveFocus())
      << "the body does not have the focus";
  walk("noticeSheetScroll", {{Qt::Key_Down, "down"},
                             {Qt::Key_PageDown, "down"},
                             {Qt::Key_End, "end"},
                             {Qt::Key_Up, "up"},
                             {Qt::Key_Home, "top"},
                             {Qt::Key_PageDown, "down"},
                             {Qt::Key_PageUp, "top"}});
  // Page Down reaches the end as well.
  for (int page = 0;
       page < 100 && scrollOf("noticeSheetScroll").at < scrollOf("noticeSheetScroll").end - 0.5;
       ++page)
    press(Qt::Key_PageDown);
  EXPECT_NEAR(scrollOf("noticeSheetScroll").at, scrollOf("noticeSheetScroll").end, 0.5);

  // Tab goes between the body and "닫기", each with its ring.
  press(Qt::Key_Tab);
  expectFocusWithRing("noticeSheetClose");
  press(Qt::Key_Tab);
  expectFocusWithRing("noticeSheetScroll");
}

// With 50 servers the sheet opens with the chosen one in view and focused; Up and Down go from
// row to row, the page keys, Home and End scroll and the focus stays on a row in view; Space
// chooses the row the member sees focused, and nothing while the focused row is scrolled away.
// (The sheet used to open at its top with nothing focused, and the keys scrolled the focus away.)
TEST_F(AlertKeyboardTest, TheServerSheetKeepsTheFocusedRowInView) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 50; ++i) ids.push_back((i < 10 ? "s0" : "s") + std::to_string(i));
  open();
  signIn(sampleAccount(ids));
  model->selectServer("s25");
  const auto rowNumber = [&] {
    const std::string name = focusedName();
    return name.rfind("server-s", 0) == 0 ? std::stoi(name.substr(8)) : -1;
  };
  focus("server-selector");
  press(Qt::Key_Return);
  waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet");
  letOpen();
  expectFocusWithRing("server-s25");
  expectFocusInView();

  const struct {
    Qt::Key key;
    int to;     // the row number the focus goes to; 0: any row further down, -1: further up
    double at;  // where the view is then: -1 anywhere, else 0 (top) or 1 (end)
  } steps[] = {
      {Qt::Key_Down, 26, -1}, {Qt::Key_Up, 25, -1},     {Qt::Key_PageDown, 0, -1},
      {Qt::Key_End, 0, 1},    {Qt::Key_PageUp, -1, -1}, {Qt::Key_Home, -1, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(QKeySequence(step.key).toString().toStdString());
    const int before = rowNumber();
    press(step.key);
    const int now = rowNumber();
    if (step.to > 0) {
      EXPECT_EQ(now, step.to);
    }
    if (step.to == 0) {
      EXPECT_GT(now, before);
    }
    if (step.to < 0) {
      EXPECT_LT(now, before);
    }
    EXPECT_TRUE(ringShown(window()->activeFocusItem())) << focusedName() << " has no ring";
    expectFocusInView();
    const Scroll scroll = scrollOf("serverSheetScroll");
    if (step.at == 0) {
      EXPECT_EQ(scroll.at, 0);
    }
    if (step.at == 1) {
      EXPECT_NEAR(scroll.at, scroll.end, 0.5);
    }
  }
  press(Qt::Key_Down);
  press(Qt::Key_Down);
  const std::string chosen = focusedName();
  ASSERT_EQ(chosen.rfind("server-s", 0), 0u) << chosen;
  press(Qt::Key_Space);
  waitFor([&] { return !view->property("showServers").toBool(); }, "chosen");
  EXPECT_EQ(model->selectedServerID.value(), std::optional<std::string>(chosen.substr(7)));

  // A row scrolled out of view, as the mouse wheel leaves it, is not pressed by Space or Return.
  focus("server-selector");
  press(Qt::Key_Return);
  waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet again");
  letOpen();
  focus("server-s01");
  auto* flickable =
      findItem(window(), "serverSheetScroll")->property("contentItem").value<QQuickItem*>();
  flickable->setProperty("contentY", scrollOf("serverSheetScroll").end);
  settle(window());
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
    press(key);
    EXPECT_TRUE(view->property("showServers").toBool()) << "a row out of view was pressed";
  }
  EXPECT_EQ(model->selectedServerID.value(), std::optional<std::string>(chosen.substr(7)));
  view->closeServers();
}

// After "더 보기" the focus is on the first row of the new page, at the view's top and ringed, so
// the member reads on from there. (It used to go back to "더 보기", far below, with no ring.) The
// row takes the focus where the column places it. (It took it at times before, at the column's
// top: the view went up there and back down, and came to rest short of where it had been.)
TEST_F(AlertKeyboardTest, MoreNoticesPutsTheFocusOnTheFirstNewRow) {
  auto nextPage = std::make_shared<FakeGate>();
  service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
      .then(ServiceReply<NoticePage>::gated(nextPage, noticePage(21)));
  openNotices();
  focus("noticesMore");
  press(Qt::Key_Return);
  waitFor([&] { return nextPage->waiting() == 1 && model->isLoadingNotices.value(); },
          "next page asked for");
  // Where the first new row lay when it took the focus: the view scrolls to it there.
  const std::string first = "notice-" + std::string(30, '0') + "21";
  std::optional<qreal> focusedAt;
  QObject watching;  // ends the watch with this test, before what it writes to goes
  QObject::connect(window(), &QQuickWindow::activeFocusItemChanged, &watching, [&] {
    const QQuickItem* item = window()->activeFocusItem();
    if (item != nullptr && item->objectName().toStdString() == first && !focusedAt)
      focusedAt = item->y();
  });
  nextPage->open();
  waitFor([&] { return !model->isLoadingNotices.value(); }, "next page");
  auto* row = findItem(window(), first);
  ASSERT_NE(row, nullptr);
  waitFor([&] { return row->hasActiveFocus(); }, "the first new row focused");
  settle(window());
  ASSERT_TRUE(focusedAt.has_value());
  EXPECT_EQ(*focusedAt, row->y()) << "focused before the column placed it";
  expectFocusWithRing(first.c_str());
  expectFocusInView();
  // At the view's top, the new page below it: the same place however far the view had followed
  // "더 보기" down as the rows came in.
  expectAtViewTop(row);
  // Tab goes on to the next new row.
  press(Qt::Key_Tab);
  expectFocusWithRing(("notice-" + std::string(30, '0') + "22").c_str());
}

// Each notice opens at its top with its body focused and ringed, whatever the last one was left
// at. (The second opened where the first was read to, title off the top, the focus on "닫기".)
TEST_F(AlertKeyboardTest, EachNoticeOpensAtItsTopWithTheBodyFocused) {
  open();
  signIn();
  view->setTab(QStringLiteral("alerts"));
  waitFor([&] { return !model->isLoadingNotices.value(); }, "notices loaded");
  std::string content;
  for (int line = 1; line <= 120; ++line) content += "공지 본문 " + std::to_string(line) + "줄\n";
  std::vector<Notice> notices{sampleNotice(std::string(32, '1')),
                              sampleNotice(std::string(32, '2'))};
  for (auto& notice : notices) notice.content = content;
  model->notices.set(notices);
  const std::string rows[] = {"notice-" + std::string(32, '1'), "notice-" + std::string(32, '2')};
  for (const auto& row : rows) {
    SCOPED_TRACE(row);
    waitFor([&] { return isShown(window(), row); }, "row");
    focus(row.c_str());
    press(Qt::Key_Return);
    waitFor([&] { return isShown(window(), "noticeSheetContent"); }, "notice sheet");
    letOpen();
    EXPECT_EQ(scrollOf("noticeSheetScroll").at, 0) << "opened scrolled";
    expectFocusWithRing("noticeSheetScroll");
    // Read to the end, then closed from "닫기".
    press(Qt::Key_End);
    ASSERT_GT(scrollOf("noticeSheetScroll").at, 200);
    tabUntil("noticeSheetClose");
    press(Qt::Key_Return);
    waitFor([&] { return !isShown(window(), "noticeSheetContent"); }, "closed");
  }
}

// While "더 보기" loads the next page its progress shows by the button, and a failed page's error
// by it too, both in view with the button, whether the keyboard or the mouse pressed it. (The
// indicator showed far above the view and pushed the button under the tab bar; the error showed
// at the top of the list.)
TEST_F(AlertKeyboardTest, MoreNoticesShowsItsProgressAndItsFailureByTheButton) {
  auto nextPage = std::make_shared<FakeGate>();
  service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
      .then(ServiceReply<NoticePage>::gated(nextPage, std::nullopt,
                                            std::make_exception_ptr(std::runtime_error("down"))))
      .then(ServiceReply<NoticePage>::gated(nextPage, std::nullopt,
                                            std::make_exception_ptr(std::runtime_error("down"))));
  openNotices();
  auto* more = findItem(window(), "noticesMore");
  for (const bool byKeyboard : {true, false}) {
    SCOPED_TRACE(byKeyboard ? "Return" : "a click");
    if (byKeyboard) {
      focus("noticesMore");
      press(Qt::Key_Return);
    } else {
      // The mouse finds the button where the view shows it.
      auto* flickable =
          findItem(window(), "contentScroll")->property("contentItem").value<QQuickItem*>();
      flickable->setProperty("contentY", scrollOf("contentScroll").end);
      settle(window());
      click(window(), "noticesMore");
    }
    waitFor([&] { return nextPage->waiting() == 1 && model->isLoadingNotices.value(); },
            "next page asked for");
    const auto indicators = shownItems("QQuickBusyIndicator");
    EXPECT_EQ(indicators.size(), 1u) << "one progress indicator";
    for (auto* indicator : indicators) expectInView(indicator, "the progress");
    expectInView(more, "더 보기");

    nextPage->open();
    waitFor([&] { return !model->isLoadingNotices.value(); }, "the page failed");
    settle(window());
    const auto errors = shownItems("QQuickText", model->noticeError.value().value_or("?"));
    ASSERT_EQ(errors.size(), 1u) << "one error text";
    expectInView(errors.front(), "the error");
    expectInView(more, "더 보기");
    EXPECT_TRUE(shownItems("QQuickBusyIndicator").empty());
    if (byKeyboard) {
      expectFocusWithRing("noticesMore");
    }
    if (!service->noticeScript.queued.empty()) {
      nextPage = std::make_shared<FakeGate>();
      service->noticeScript.queued.front().gate = nextPage;
    }
  }
}

// Tab or Shift+Tab while a page loads goes on from "더 보기", and the page's arrival leaves the
// focus where the member took it. (Tab went to the top, and the arrival pulled the focus to the
// first new row.)
TEST_F(AlertKeyboardTest, TabDuringAPageLoadKeepsTheMembersPlace) {
  std::vector<std::shared_ptr<FakeGate>> gates{std::make_shared<FakeGate>(),
                                               std::make_shared<FakeGate>()};
  service->noticeScript.then(ServiceReply<NoticePage>::ok(noticePage(1)))
      .then(ServiceReply<NoticePage>::gated(gates[0], noticePage(21)))
      .then(ServiceReply<NoticePage>::gated(gates[1], noticePage(41)));
  openNotices();
  const struct {
    Qt::Key key;
    int lastRow;  // the last row listed before the page
  } cases[] = {{Qt::Key_Tab, 20}, {Qt::Key_Backtab, 40}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
    auto* more = findItem(window(), "noticesMore");
    // Where the key goes from "더 보기" when nothing loads (rows are made anew with the page, so
    // they are known by name).
    QQuickItem* next = c.key == Qt::Key_Tab ? more->nextItemInFocusChain(true) : nullptr;
    const std::string expected = next != nullptr
                                     ? next->objectName().toStdString()
                                     : "notice-" + std::string(30, '0') + std::to_string(c.lastRow);
    ASSERT_FALSE(expected.empty());
    focus("noticesMore");
    press(Qt::Key_Return);
    waitFor([&] { return gates[i]->waiting() == 1 && model->isLoadingNotices.value(); },
            "next page asked for");
    press(c.key);
    expectFocusWithRing(expected.c_str());
    gates[i]->open();
    waitFor([&] { return !model->isLoadingNotices.value(); }, "next page");
    // The first new row would take the focus once it is placed, on the loop's next turns.
    letOpen();
    spinFor(std::chrono::milliseconds(50));
    expectFocusWithRing(expected.c_str());
  }
}

// With 200 servers End reaches the last one; after the wheel scrolled the focused row away, Down
// goes on from the first row in view and Up from the last one, and the view stays. (End stopped
// at the second-to-last row; Down jumped the view back to the row scrolled away.)
TEST_F(AlertKeyboardTest, EndReachesTheLastServerAndTheArrowsGoOnFromTheView) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 200; ++i)
    ids.push_back((i < 10 ? "s00" : i < 100 ? "s0" : "s") + std::to_string(i));
  open();
  signIn(sampleAccount(ids));
  model->selectServer("s100");
  focus("server-selector");
  press(Qt::Key_Return);
  waitFor([&] { return isShown(window(), "serverSheetTitle"); }, "server sheet");
  letOpen();
  expectFocusWithRing("server-s100");
  press(Qt::Key_End);
  expectFocusWithRing("server-s200");
  expectFocusInView();
  EXPECT_NEAR(scrollOf("serverSheetScroll").at, scrollOf("serverSheetScroll").end, 0.5);

  auto* flickable =
      findItem(window(), "serverSheetScroll")->property("contentItem").value<QQuickItem*>();
  const struct {
    const char* from;  // the focused row the wheel scrolls away
    double to;         // where the wheel leaves the view, of its whole scroll
    Qt::Key key;
  } cases[] = {{"server-s010", 0.5, Qt::Key_Down}, {"server-s190", 0.5, Qt::Key_Up}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    focus(c.from);
    settle(window());
    const double at = scrollOf("serverSheetScroll").end * c.to;
    flickable->setProperty("contentY", at);
    settle(window());
    press(c.key);
    expectFocusInView();
    EXPECT_TRUE(ringShown(window()->activeFocusItem())) << focusedName() << " has no ring";
    EXPECT_NE(focusedName(), c.from);
    // The view moved no further than one row's way from where the wheel left it.
    EXPECT_NEAR(scrollOf("serverSheetScroll").at, at, 80) << "the view jumped";
  }
  view->closeServers();
}

}  // namespace
}  // namespace tesk::testing
