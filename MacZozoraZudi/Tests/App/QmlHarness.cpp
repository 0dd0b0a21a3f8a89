/*
 * Helpers that let the window tests see and drive a Qt Quick scene. Qt warnings are collected in a
 * mutex-guarded list until takeQtWarnings empties it. spinUntil turns the event loop against a
 * deadline, and spinFor and settle are built on it. Items are found by objectName across the whole
 * scene, popups included. isShown and click settle the window first, so the geometry they read
 * comes from a rendered frame; click also scrolls a target that lies off screen into view before
 * pressing at its centre.
 */
#include "App/QmlHarness.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QThread>
#include <algorithm>

namespace tesk::testing {
namespace {

// Guards the warning list, since Qt may call the message handler from any thread.
QMutex warningMutex;
std::vector<std::string> warnings;
QtMessageHandler previousHandler = nullptr;

// Records only warning, critical and fatal text, then passes every message to the handler that was
// installed before, so the usual output still appears.
void catchMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
    QMutexLocker lock(&warningMutex);
    warnings.push_back(message.toStdString());
  }
  if (previousHandler) previousHandler(type, context, message);
}

// True when every Behavior in the item's subtree has reached its target, found by comparing the
// property's current value with targetValue. A Behavior whose target or property is invalid counts
// as ended.
bool behaviorsEnded(QQuickItem* item) {
  // A Behavior is a child object of the item whose property it animates.
  for (QObject* child : item->children()) {
    if (!child->inherits("QQuickBehavior")) continue;
    const QVariant target = child->property("targetValue");
    const auto property = child->property("targetProperty").value<QQmlProperty>();
    if (target.isValid() && property.isValid() && property.read() != target) return false;
  }
  const auto items = item->childItems();
  // Recurses depth-first through the child items.
  return std::all_of(items.begin(), items.end(), behaviorsEnded);
}

// The window's topmost item: popups (dialogs, sheets) live under the window's overlay, which is a
// child of contentItem's parent, so a walk from here covers them too.
QQuickItem* rootItem(QQuickWindow* window) {
  auto* root = window->contentItem();
  while (root->parentItem() != nullptr) root = root->parentItem();
  return root;
}

// Depth-first search in child order that returns the first item with the name; a null start yields
// null.
QQuickItem* search(QQuickItem* item, const QString& name) {
  if (item == nullptr) return nullptr;
  if (item->objectName() == name) return item;
  for (auto* child : item->childItems()) {
    if (auto* found = search(child, name)) return found;
  }
  return nullptr;
}

}  // namespace

// Keeps the handler that was there before so catchMessage can pass messages on to it.
void installQmlWarningCatcher() {
  previousHandler = qInstallMessageHandler(catchMessage);
}

std::vector<std::string> takeQtWarnings() {
  QMutexLocker lock(&warningMutex);
  // Hands over what was collected and leaves the list empty, so each call returns only warnings
  // raised since the previous one.
  return std::exchange(warnings, {});
}

// Returns false once more than `limit` has elapsed. Each turn processes events for up to 10 ms,
// delivers pending deleteLater deletions so destroyed items stop being found, and sleeps 1 ms.
// `done` is checked before the clock, so a condition that already holds succeeds even with a zero
// limit.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
  return true;
}

// The condition never holds, so this always runs for the whole duration.
void spinFor(std::chrono::milliseconds duration) {
  spinUntil([] { return false; }, duration);
}

QQuickItem* findItem(QQuickWindow* window, const std::string& objectName) {
  return search(rootItem(window), QString::fromStdString(objectName));
}

// An item that is visible but has zero width or height counts as not shown.
bool isShown(QQuickWindow* window, const std::string& objectName) {
  settle(window);
  auto* item = findItem(window, objectName);
  return item != nullptr && item->isVisible() && item->width() > 0 && item->height() > 0;
}

// Requests a frame and waits up to 2 s for it to be swapped. A timeout is not reported; the window
// is simply read as it is.
void settle(QQuickWindow* window) {
  // Layouts place their items when the window polishes, just before it renders a frame.
  bool rendered = false;
  auto connection =
      QObject::connect(window, &QQuickWindow::frameSwapped, [&rendered] { rendered = true; });
  window->update();
  spinUntil([&] { return rendered; }, std::chrono::seconds(2));
  // The connection must go, because its lambda refers to a local variable that ends with this
  // call.
  QObject::disconnect(connection);
}

bool animationsEnded(QQuickWindow* window) {
  return behaviorsEnded(rootItem(window));
}

// Scrolls the nearest scrolling ancestor so the item is inside the window, as a user would.
void scrollIntoView(QQuickWindow* window, QQuickItem* item) {
  // Takes the first ancestor that has contentY, contentHeight and a contentItem, and centres the
  // item in it within the scrollable range. Example: an item at y 900 in a view 400 high with
  // content 1000 high gives room 600, and clamp(700, 0, 600) sets contentY to 600.
  for (auto* parent = item->parentItem(); parent != nullptr; parent = parent->parentItem()) {
    if (!parent->property("contentY").isValid() || !parent->property("contentHeight").isValid())
      continue;
    auto* content = parent->property("contentItem").value<QQuickItem*>();
    if (content == nullptr) continue;
    const double y = item->mapToItem(content, QPointF(0, 0)).y();
    const double room = parent->property("contentHeight").toDouble() - parent->height();
    parent->setProperty("contentY", std::clamp(y - parent->height() / 2, 0.0, std::max(room, 0.0)));
    settle(window);
    return;
  }
}

// Scrolls only when the item's bottom edge lies outside the window. The ASSERTs end only this
// function, so a caller that must stop has to check for a fatal failure itself.
void click(QQuickWindow* window, const std::string& objectName) {
  settle(window);
  if (auto* target = findItem(window, objectName)) {
    const QPointF bottom = target->mapToScene(QPointF(0, target->height()));
    if (bottom.y() > window->height() || bottom.y() < 0) scrollIntoView(window, target);
  }
  auto* item = findItem(window, objectName);
  ASSERT_NE(item, nullptr) << "no item named " << objectName;
  ASSERT_TRUE(isShown(window, objectName)) << objectName << " is not shown";
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  QCoreApplication::processEvents();
}

// A missing item yields a marker string instead of a null dereference, so a failed comparison
// names the item that was missing.
std::string textOf(QQuickWindow* window, const std::string& objectName) {
  auto* item = findItem(window, objectName);
  if (item == nullptr) return "<missing " + objectName + ">";
  return item->property("text").toString().toStdString();
}

}  // namespace tesk::testing
