#pragma once
// Loads the window's QML for a view and its termination delegate, and feeds user activity back.

#include <QObject>
#include <QQmlApplicationEngine>
#include <memory>

class QQuickWindow;

namespace tesk {

class MacOVView;
class MacTerminationDelegate;

// Registers the QML module once per process; call before loading any window.
void registerMacQmlTypes();

// Sets the application's font ("Noto Sans CJK KR") and Basic style; call once after the
// QGuiApplication exists and before the first window.
void applyMacAppearance();

// Owns the QML engine of one window. Mouse-button releases anywhere in the window count as user
// activity: one per click, whatever item takes it. Return and Enter on a focused button (a
// push button, a row, a tab, a link, a switch) act as Space does: they press it. An open
// alert's own Return (its default button) comes first, as a shortcut. Space and Return press a
// button only while it shows its focus ring and lies wholly in view: a focus the member cannot
// see never acts.
class MacWindow final : public QObject {
  Q_OBJECT
 public:
  MacWindow(MacOVView& view, MacTerminationDelegate& terminator, QObject* parent = nullptr);
  ~MacWindow() override;

  // Null when the QML failed to load.
  QQuickWindow* window() const { return window_; }
  void raise();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  MacOVView& view_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
};

}  // namespace tesk
