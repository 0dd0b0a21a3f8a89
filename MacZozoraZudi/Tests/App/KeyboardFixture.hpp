#pragma once
// The window driven by the keyboard: key presses as a member makes them, and where the focus, its
// ring and what the member reads lie then. Shared by the keyboard test files (one suite, run at
// scale 1 and 2).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QKeySequence>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "App/AppFixture.hpp"
#include "TeskCore/membership/MemberFailure.hpp"

namespace tesk::testing {

// A notice page of 20 from `from` on, with more to come unless `hasMore` is false.
inline NoticePage noticePage(int from, bool hasMore = true) {
  NoticePage page;
  for (int i = from; i < from + 20; ++i) {
    std::string id = std::to_string(i);
    page.items.push_back(sampleNotice(std::string(32 - id.size(), '0') + id));
  }
  page.hasMore = hasMore;
  return page;
}

class AlertKeyboardTest : public AppFixture {
 protected:
  void press(Qt::Key key) {
    settle(window());
    QTest::keyClick(window(), key);
    spinFor(std::chrono::milliseconds(20));
  }
  // Gives the item the focus as the Tab key would.
  void focus(const char* name) {
    auto* item = findItem(window(), name);
    ASSERT_NE(item, nullptr) << name;
    item->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(item->hasActiveFocus()) << name;
  }
  // Waits for a first page of notices with "더 보기" under it.
  void waitForFirstPage() {
    waitFor([&] { return isShown(window(), "noticesMore") && !model->isLoadingNotices.value(); },
            "first page");
  }
  // Opens the window signed in, on the notices tab with its first page.
  void openNotices() {
    open();
    signIn();
    view->setTab(QStringLiteral("alerts"));
    waitForFirstPage();
  }
  void showNotice() {
    model->notices.set({sampleNotice("0123456789abcdef0123456789abcdef")});
    view->openNotice(0);
  }
  // The focus is on `name`, with its ring.
  void expectFocusWithRing(const char* name) {
    settle(window());
    auto* item = findItem(window(), name);
    ASSERT_NE(item, nullptr) << name;
    auto* focused = window()->activeFocusItem();
    EXPECT_EQ(focused, item) << "the focus is on "
                             << (focused != nullptr ? focused->objectName().toStdString() : "-")
                             << " ("
                             << (focused != nullptr ? focused->metaObject()->className() : "")
                             << ")";
    EXPECT_TRUE(ringShown(item)) << name << " has no ring";
  }
  // Whether `item` shows that it has the focus: a control its ring, a text field its border
  // (which it shows for any focus).
  static bool ringShown(QQuickItem* item) {
    const QVariant ring = item->property("visualFocus");
    return ring.isValid() ? ring.toBool() : item->hasActiveFocus();
  }
  // Lets an alert or sheet that was just shown finish its opening: it gives the focus once its
  // opening has run, on the next turn of the event loop.
  void letOpen() {
    settle(window());
    QCoreApplication::sendPostedEvents();
    settle(window());
  }
  // The name of the item with the focus, or "-".
  std::string focusedName() {
    auto* focused = window()->activeFocusItem();
    return focused != nullptr ? focused->objectName().toStdString() : "-";
  }
  // The item with the focus lies wholly in the view of its scroll area (and of the window).
  void expectFocusInView() {
    settle(window());
    auto* focused = window()->activeFocusItem();
    ASSERT_NE(focused, nullptr);
    expectInView(focused, focusedName());
  }
  // `row` stands at the top of the screen's scroll view, with the list's own margin above it.
  void expectAtViewTop(QQuickItem* row) {
    auto* flickable =
        findItem(window(), "contentScroll")->property("contentItem").value<QQuickItem*>();
    const qreal viewTop = flickable->mapToScene(QPointF(0, 0)).y();
    EXPECT_NEAR(row->mapToScene(QPointF(0, 0)).y() - viewTop, 8, 1) << "not at the view's top";
  }
  // `item` lies wholly in the window, in the view of its scroll area and clear of the tab bar.
  void expectInView(QQuickItem* item, const std::string& what) {
    settle(window());
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    EXPECT_TRUE(QRectF(0, 0, window()->width(), window()->height()).contains(box))
        << what << " lies outside the window";
    if (auto* bar = findItem(window(), "tabBar"); bar != nullptr && bar->isVisible()) {
      EXPECT_LE(box.bottom(), bar->mapToScene(QPointF(0, 0)).y() + 0.5)
          << what << " lies under the tab bar";
    }
    QQuickItem* area = item->parentItem();
    while (area != nullptr && !area->inherits("QQuickFlickable")) area = area->parentItem();
    if (area == nullptr) return;
    const QRectF view = area->mapRectToScene(QRectF(0, 0, area->width(), area->height()));
    EXPECT_TRUE(view.adjusted(-0.5, -0.5, 0.5, 0.5).contains(box))
        << what << " at y " << box.y() << ".." << box.bottom() << ", the view shows y " << view.y()
        << ".." << view.bottom();
  }
  // The shown items under the window's content whose class is `className` and, when `text` is
  // given, whose text is that.
  std::vector<QQuickItem*> shownItems(const char* className, const std::string& text = {}) {
    std::vector<QQuickItem*> found;
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
      if (!item->isVisible()) return;
      if (item->inherits(className) &&
          (text.empty() || item->property("text").toString().toStdString() == text))
        found.push_back(item);
      for (auto* child : item->childItems()) visit(child);
    };
    visit(window()->contentItem());
    return found;
  }
  // Presses Tab until `name` has the focus.
  void tabUntil(const char* name) {
    auto* target = findItem(window(), name);
    ASSERT_NE(target, nullptr) << name;
    for (int press = 0; press < 10 && !target->hasActiveFocus(); ++press) this->press(Qt::Key_Tab);
    ASSERT_TRUE(target->hasActiveFocus()) << "Tab never reached " << name;
  }
  // A login refused for the device limit with these revocable devices, and this one too when
  // `withCurrent` (which cannot be revoked).
  void showDeviceLimit(const std::vector<std::int64_t>& revocable, bool withCurrent = true) {
    std::vector<RegisteredDevice> devices;
    for (const auto id : revocable) devices.push_back({id, "windows", std::nullopt, false});
    if (withCurrent) devices.push_back({99, "macos", std::nullopt, true});
    service->loginScript.then(
        ServiceReply<AccountSession>::fail(MemberFailure::deviceLimit(std::move(devices))));
    model->login("alice", "secret", false, false);
    const auto first = "device-revoke-" + std::to_string(revocable.front());
    waitFor([&] { return isShown(window(), first) && findItem(window(), first)->isEnabled(); },
            "device rows");
    // The focus the login's end hands on has settled.
    letOpen();
  }
  // How far the scroll area `name` is scrolled, and how far it can be.
  struct Scroll {
    double at;
    double end;
  };
  Scroll scrollOf(const char* name) {
    auto* area = findItem(window(), name);
    auto* flickable =
        area != nullptr ? area->property("contentItem").value<QQuickItem*>() : nullptr;
    if (flickable == nullptr) return {-1, -1};
    return {flickable->property("contentY").toDouble(),
            flickable->property("contentHeight").toDouble() - flickable->height()};
  }

  // The window at its smallest (true) or its first size.
  void sizeWindow(bool smallest) {
    if (!firstSize_) firstSize_ = window()->size();
    window()->resize(smallest ? window()->minimumSize() : *firstSize_);
    settle(window());
  }
  // The picture of the window as drawn now, and `item`'s box in its pixels, `inset` logical
  // pixels inside its edges.
  QImage picture() {
    settle(window());
    return window()->grabWindow();
  }
  QRect boxIn(const QImage& image, QQuickItem* item, double inset = 0) {
    // The picture's pixels per logical pixel, whatever ratio it records.
    const double scale = static_cast<double>(image.width()) / window()->width();
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))
                           .adjusted(inset, inset, -inset, -inset);
    return QRect(QPoint(static_cast<int>(std::ceil(box.left() * scale)),
                        static_cast<int>(std::ceil(box.top() * scale))),
                 QPoint(static_cast<int>(std::floor(box.right() * scale)) - 1,
                        static_cast<int>(std::floor(box.bottom() * scale)) - 1));
  }
  // The colour most pixels of `box` have: a fill under its text.
  static QRgb fillOf(const QImage& image, const QRect& box) {
    std::map<QRgb, int> counts;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
  }
  // How many pixels of two pictures of one size differ by more than a shade.
  static int differing(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return a.width() * a.height() + 1;
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) {
        const QRgb p = a.pixel(x, y);
        const QRgb q = b.pixel(x, y);
        if (std::abs(qRed(p) - qRed(q)) > 6 || std::abs(qGreen(p) - qGreen(q)) > 6 ||
            std::abs(qBlue(p) - qBlue(q)) > 6)
          ++count;
      }
    return count;
  }
  // Scrolls the window's content to its end, where "더 보기" is.
  void scrollToEnd() {
    auto* flickable =
        findItem(window(), "contentScroll")->property("contentItem").value<QQuickItem*>();
    flickable->setProperty("contentY", scrollOf("contentScroll").end);
    settle(window());
  }
  // Lets the focus settle after a change: what the window defers to the loop's next turns.
  void letSettle() {
    letOpen();
    spinFor(std::chrono::milliseconds(50));
    settle(window());
  }
  // Presses Return on the focused `opener` and confirms its revocation alert by keyboard.
  void revokeFrom(const char* opener, const char* accept) {
    focus(opener);
    press(Qt::Key_Return);
    waitFor([&] { return isShown(window(), accept); }, "revocation alert");
    letOpen();
    focus(accept);
    press(Qt::Key_Space);
    waitFor([&] { return !isShown(window(), accept); }, "alert closed");
  }
  std::optional<QSize> firstSize_;
};

}  // namespace tesk::testing
