// The service's undo of what a killed run left installed, run off its loop: at start-up, and again
// by a start that finds it failed.
#pragma once

#include <asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "TeskSupport/DetachedThread.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/PlatformError.hpp"

namespace tesk {

// Runs `restore` on a thread of its own, one run at a time: begin() the first, and each start's
// prepare() a retry while the last one failed. check() refuses starts while a run is under way
// (the stop code of state not undone, 5103) or after it failed (its own error), so no tunnel
// starts over what a run is still undoing; neither call ever waits on the caller's thread. A
// restore that hangs (a firewall helper up to its time-out) thus holds no request: the loop
// answers everyone meanwhile. Confined to `executor` but for waitAhead() and waitUntilIdle(),
// which block. Create with make().
class StartupRestore : public std::enable_shared_from_this<StartupRestore> {
 public:
  // Undoes the earlier run's state: none when done, else why not (a stop-code error). Called on
  // the restore's own thread.
  using Restore = std::function<std::optional<PlatformError>()>;
  // `startThread` starts the runs' threads (tests inject failures).
  static std::shared_ptr<StartupRestore> make(Executor executor, Restore restore,
                                              ThreadStarter startThread = startDetachedThread);
  // Waits for a run under way (waitUntilIdle).
  ~StartupRestore();
  StartupRestore(const StartupRestore&) = delete;
  StartupRestore& operator=(const StartupRestore&) = delete;

  // Starts the first run.
  void begin();
  // Blocks the calling thread until the first run has ended or `limit` has passed; before the
  // executor runs (the service answers nobody before the restore unless it takes long).
  void waitAhead(std::chrono::milliseconds limit);
  // Blocks the calling thread until no run is under way: what `restore` touches, and the
  // executor, may then go.
  void waitUntilIdle();

  // Before a start that would check(): after a failed run with none under way, starts a retry
  // and waits for it `patience` at most, so that the first start after the cause has gone
  // connects. A run already under way is not waited for.
  Async<void> prepare(std::chrono::milliseconds patience);
  // None when the earlier state is undone; else the reason a start is refused now. Logs
  // nothing: the refused start says why.
  std::optional<PlatformError> check() const;

 private:
  StartupRestore(Executor executor, Restore restore, ThreadStarter startThread);
  // Starts a run; false when no thread could be made (the last outcome stands).
  bool run();
  void ended();

  // Shared with the run's thread, which outlives nothing of this object's but it.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    bool ranOnce = false;
    std::optional<PlatformError> failure;
  };

  Executor executor_;
  Restore restore_;
  ThreadStarter startThread_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  // Starts waiting in prepare() for the run under way; ended when it ends.
  std::vector<std::weak_ptr<asio::steady_timer>> waiters_;
};

}  // namespace tesk
