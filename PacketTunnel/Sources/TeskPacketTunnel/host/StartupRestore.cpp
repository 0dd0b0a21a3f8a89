/*
 * Runs the restore callback on a thread made by the injected starter, sharing a mutex-guarded
 * State (running, ranOnce, failure) with that thread. begin() makes the first run and prepare() a
 * retry after a failure. The thread records its outcome under the lock, wakes the blocking
 * waiters, then posts ended() to the executor, which cancels the timers prepare() parked so their
 * waits end early. check() only reads the shared state.
 */
#include "TeskPacketTunnel/host/StartupRestore.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <utility>

#include "TeskCore/openvpn/OVNetworkStopCode.hpp"
#include "TeskCore/openvpn/OVRecoveryPolicy.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk {

namespace {

Log restoreLog() {
  return Log("TeskVPN", "tunnel-lifecycle");
}

PlatformError stillRunning() {
  return PlatformError(std::string(OVRecoveryPolicy::providerDomain),
                       OVNetworkStopCode::unrestoredNetwork);
}

}  // namespace

std::shared_ptr<StartupRestore> StartupRestore::make(Executor executor, Restore restore,
                                                     ThreadStarter startThread) {
  return std::shared_ptr<StartupRestore>(
      new StartupRestore(std::move(executor), std::move(restore), std::move(startThread)));
}

StartupRestore::StartupRestore(Executor executor, Restore restore, ThreadStarter startThread)
    : executor_(std::move(executor)),
      restore_(std::move(restore)),
      startThread_(std::move(startThread)) {}

StartupRestore::~StartupRestore() {
  waitUntilIdle();
}

// When no thread can be made, the first run is marked ended with the stop-code failure, so check()
// refuses starts and waitAhead() returns at once instead of waiting out its limit.
void StartupRestore::begin() {
  if (!run()) {
    std::lock_guard lock(state_->mutex);
    state_->ranOnce = true;
    state_->failure = stillRunning();
  }
}

bool StartupRestore::run() {
  {
    std::lock_guard lock(state_->mutex);
    // A run already under way counts as started: no second thread is made, and the caller sees
    // success.
    if (state_->running) return true;
    state_->running = true;
  }
  try {
    // State, the callback and the executor are captured by value and the object only weakly, so
    // the thread never keeps this object alive.
    startThread_(
        [state = state_, restore = restore_, executor = executor_, self = weak_from_this()] {
          std::optional<PlatformError> failure;
          try {
            // A thrown exception is logged and turned into the same stop-code failure a failed
            // restore returns.
            failure = restore();
          } catch (const std::exception& error) {
            restoreLog().error("Start-up restore failed: ", error.what());
            failure = stillRunning();
          }
          // Posted and logged under the lock: once a waitUntilIdle() has returned, the executor
          // (which may go then) and the log are never touched by this thread again. The line comes
          // once starts see the outcome (operators and tests wait for it).
          std::lock_guard lock(state->mutex);
          if (failure) {
            restoreLog().notice("Start-up restore ended: starts are refused with code ",
                                failure->code());
          } else {
            restoreLog().notice("Start-up restore ended: nothing of an earlier run is left");
          }
          state->failure = std::move(failure);
          state->ranOnce = true;
          state->running = false;
          state->changed.notify_all();
          // ended() runs on the executor, where waiters_ is confined; if the object is already
          // gone, the weak lock fails and nothing runs.
          asio::post(executor, [self] {
            if (auto restore = self.lock()) restore->ended();
          });
        });
    return true;
  } catch (const std::exception& error) {
    restoreLog().error("Could not start the start-up restore: ", error.what());
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    return false;
  }
}

void StartupRestore::ended() {
  // The list is emptied before cancelling, so each timer is cancelled once; timers whose waits
  // have already finished have expired and are skipped.
  for (const auto& waiter : std::exchange(waiters_, {})) {
    if (auto timer = waiter.lock()) timer->cancel();
  }
}

void StartupRestore::waitAhead(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // Returns after `limit` even if the run goes on; ranOnce keeps it waiting until the first run
  // has ended.
  state_->changed.wait_for(lock, limit, [&] { return state_->ranOnce && !state_->running; });
}

void StartupRestore::waitUntilIdle() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->running; });
}

Async<void> StartupRestore::prepare(std::chrono::milliseconds patience) {
  {
    std::lock_guard lock(state_->mutex);
    // No retry while a run is under way or after a success (failure empty).
    if (state_->running || !state_->failure) co_return;
  }
  if (!run()) co_return;
  // The wait ends at `patience` or earlier, when ended() cancels the timer.
  auto timer = std::make_shared<asio::steady_timer>(executor_, patience);
  waiters_.push_back(timer);
  {
    // The run may have ended before the timer was listed.
    std::lock_guard lock(state_->mutex);
    if (!state_->running) co_return;
  }
  std::error_code ended;
  // A cancel gives an aborted error that is caught in `ended` and ignored; the caller then goes on
  // to check().
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
}

std::optional<PlatformError> StartupRestore::check() const {
  std::lock_guard lock(state_->mutex);
  // The start it refuses says so in its own line (TunnelHost): one line per refused start.
  if (state_->running) return stillRunning();
  return state_->failure;
}

}  // namespace tesk
