#pragma once
// Takes every request to quit and lets the process end only after this application's tunnel is
// confirmed down.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <functional>
#include <memory>

#include "TeskSupport/Executor.hpp"

namespace asio {
class io_context;
}

namespace tesk {

class QuitSignalWatcher;

// GUI-thread object. requestQuit() is the one way to quit: the window's close button, the menu's
// quit item, the start-up screen's button, the uninstall's terminate and SIGTERM, SIGINT and
// SIGHUP all go through it.
//
// A request while one runs is ignored. Otherwise it runs, on the GUI thread, the cleanup
// installed in MacTerminationBridge::cleanup, or `stopOwned` when none is installed. Success
// calls `finish` (the application exits with status 0; the window stays until then). Failure
// clears `terminating`, keeps the window and shows the quit-failure alert; a later request runs
// everything again. While that alert is shown a further failure does not stack a second one.
class MacTerminationDelegate final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")
  Q_PROPERTY(bool terminating READ terminating NOTIFY changed)
  Q_PROPERTY(bool quitFailureShown READ quitFailureShown NOTIFY changed)
  Q_PROPERTY(QString quitFailureTitle READ quitFailureTitle CONSTANT)
  Q_PROPERTY(QString quitFailureText READ quitFailureText CONSTANT)

 public:
  using Operation = std::function<Async<void>()>;

  MacTerminationDelegate(Executor executor, Operation stopOwned, std::function<void()> finish,
                         QObject* parent = nullptr);
  ~MacTerminationDelegate() override;

  bool terminating() const { return terminating_; }
  bool quitFailureShown() const { return quitFailureShown_; }
  static QString quitFailureTitle();
  static QString quitFailureText();

  Q_INVOKABLE void requestQuit();
  // The alert's button (or any other way of closing it).
  Q_INVOKABLE void dismissQuitFailure();

  // Turns SIGTERM, SIGINT and SIGHUP into requestQuit(). The signals are caught on `worker`'s
  // thread and handed to the GUI thread.
  void watchSignals(asio::io_context& worker);
  // Must run before `worker` is destroyed (the signal set lives on it).
  void stopWatchingSignals();

 Q_SIGNALS:
  void changed();

 private:
  Executor executor_;
  Operation stopOwned_;
  std::function<void()> finish_;
  bool terminating_ = false;
  bool quitFailureShown_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<QuitSignalWatcher> signals_;
};

}  // namespace tesk
