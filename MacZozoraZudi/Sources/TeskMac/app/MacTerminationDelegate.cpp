/*
 * Runs every quit through one path. requestQuit starts a cleanup coroutine on the delegate's
 * executor, which either calls finish or reopens quitting with a failure alert. QuitSignalWatcher
 * turns SIGTERM, SIGINT and SIGHUP into that same request: it waits on the worker io_context but
 * binds its handler to the GUI executor. The delegate and the watcher each share an alive flag
 * with their pending completions and clear it on destruction, so late completions return without
 * touching freed members.
 */
#include "TeskMac/app/MacTerminationDelegate.hpp"

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>

#include "TeskMac/system/MacTerminationBridge.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

// Holds the signal set; each caught signal becomes a request on the GUI thread.
class QuitSignalWatcher {
 public:
  QuitSignalWatcher(asio::io_context& worker, Executor gui, std::function<void()> onSignal)
      : signals_(worker, SIGTERM, SIGINT, SIGHUP),
        gui_(std::move(gui)),
        onSignal_(std::move(onSignal)) {
    // The wait starts in the constructor, so the first signal after construction is already
    // handled.
    arm();
  }
  ~QuitSignalWatcher() {
    *alive_ = false;
    // The pending handler holds its own copy of alive_, so once the flag is cleared any queued
    // completion, including the cancel's, returns before using `this`. The error_code form of
    // cancel keeps the destructor from throwing.
    asio::error_code ignored;
    signals_.cancel(ignored);
  }

 private:
  void arm() {
    signals_.async_wait(
        asio::bind_executor(gui_, [this, alive = alive_](const asio::error_code& error, int) {
          // An error such as operation_aborted from cancel ends the loop without re-arming.
          if (!*alive || error) return;
          onSignal_();
          // async_wait completes once, so it is re-armed after each signal. A repeated signal
          // while quitting reaches requestQuit and is dropped there.
          arm();
        }));
  }

  asio::signal_set signals_;
  Executor gui_;
  std::function<void()> onSignal_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

MacTerminationDelegate::MacTerminationDelegate(Executor executor, Operation stopOwned,
                                               std::function<void()> finish, QObject* parent)
    : QObject(parent),
      executor_(std::move(executor)),
      stopOwned_(std::move(stopOwned)),
      finish_(std::move(finish)) {}

MacTerminationDelegate::~MacTerminationDelegate() {
  *alive_ = false;
}

QString MacTerminationDelegate::quitFailureTitle() {
  return QStringLiteral("VPN 종료를 확인하지 못했습니다.");
}

QString MacTerminationDelegate::quitFailureText() {
  return QStringLiteral("이 앱의 VPN 상태를 확인하고 종료를 다시 시도해주세요.");
}

void MacTerminationDelegate::requestQuit() {
  // Also ignored after a successful cleanup, since success leaves terminating_ set until the
  // process ends.
  if (terminating_) return;
  terminating_ = true;
  Q_EMIT changed();
  // The bridge is read when the task starts, as the quit request is answered.
  auto cleanup = MacTerminationBridge::cleanup ? MacTerminationBridge::cleanup : stopOwned_;
  // The coroutine holds its own copies of cleanup and alive_, and uses `this` only after checking
  // alive.
  spawn(executor_, [this, alive = alive_, cleanup]() -> Async<void> {
    std::exception_ptr failure;
    try {
      co_await cleanup();
    } catch (...) {
      failure = std::current_exception();
    }
    // If the delegate was destroyed while cleanup ran, nothing more runs, finish_ included.
    if (!*alive) co_return;
    if (!failure) {
      finish_();  // `terminating` stays true: nothing may start another quit now
      co_return;
    }
    // Clearing terminating_ lets a later request run the whole cleanup again.
    terminating_ = false;
    if (MacTerminationBridge::cleanupRefused) MacTerminationBridge::cleanupRefused();
    quitFailureShown_ = true;  // already shown: stays one alert
    Q_EMIT changed();
  });
}

void MacTerminationDelegate::dismissQuitFailure() {
  // A second dismiss emits nothing.
  if (!quitFailureShown_) return;
  quitFailureShown_ = false;
  Q_EMIT changed();
}

void MacTerminationDelegate::watchSignals(asio::io_context& worker) {
  // A second call replaces the watcher: the old one is destroyed and its wait cancelled.
  signals_ = std::make_unique<QuitSignalWatcher>(worker, executor_, [this] { requestQuit(); });
}

void MacTerminationDelegate::stopWatchingSignals() {
  signals_.reset();
}

}  // namespace tesk
