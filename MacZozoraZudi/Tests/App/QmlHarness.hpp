#pragma once
// Helpers for tests of the window: spin the GUI event loop, catch Qt warnings, find and click
// items by objectName.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class QObject;
class QQuickItem;
class QQuickWindow;

namespace tesk::testing {

// Set in the environment of a child run of the test executable whose test makes its own
// application object: the test main then makes none.
inline constexpr const char* kWithoutApplication = "TESK_TEST_WITHOUT_APPLICATION";

// Records every Qt warning, critical or fatal message of the process (QML errors among them).
void installQmlWarningCatcher();
// The messages recorded since the last call; the caller usually expects none.
std::vector<std::string> takeQtWarnings();

// Processes GUI events until `done` holds or `limit` passes; returns whether it held.
bool spinUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(5));
// Processes GUI events for `duration`.
void spinFor(std::chrono::milliseconds duration);

// Waits until the window has laid out and rendered its current state.
void settle(QQuickWindow* window);
// True when every Behavior in the window has brought its property to the value it animates to:
// an animation is timed by the clock, so on a busy machine it may still run after any fixed wait.
bool animationsEnded(QQuickWindow* window);
// The item with this objectName under the window's content (also inside popups), or nullptr.
QQuickItem* findItem(QQuickWindow* window, const std::string& objectName);
// True when the item exists and is visible on screen (itself and all its parents).
bool isShown(QQuickWindow* window, const std::string& objectName);
// A left click at the centre of the item, as a user would (press and release through the
// window); fails the test when the item is missing or not shown.
void click(QQuickWindow* window, const std::string& objectName);
// The item's "text" property.
std::string textOf(QQuickWindow* window, const std::string& objectName);

}  // namespace tesk::testing
