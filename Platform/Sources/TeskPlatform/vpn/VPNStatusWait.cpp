/*
 * Waits for the first of three wake-ups, all funnelled through one LatestValueStream: a status
 * report from the connection, the timer on the caller's clock, or the owner yielding to the stream
 * itself. The first value next() delivers ends the wait.
 */
#include "TeskPlatform/vpn/VPNStatusWait.hpp"

#include <asio/this_coro.hpp>

#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk::platform {

Async<void> waitForStatusChange(std::shared_ptr<VPNConnection> connection, Clock& clock,
                                std::optional<double> limitSeconds, LatestValueStream<bool> wake) {
  Subscription reports;
  if (connection) reports = connection->onStatusChange([wake] { wake.yield(true); });
  TaskHandle<void> timer;
  if (limitSeconds) {
    const Executor executor = co_await asio::this_coro::executor;
    // The timer captures `clock` by reference and is cancelled before this frame returns.
    timer = spawn(executor, [&clock, seconds = *limitSeconds, wake]() -> Async<void> {
      try {
        co_await clock.sleep(seconds);
      } catch (const CancellationError&) {
        co_return;
      }
      wake.yield(false);
    });
  }
  co_await wake.next();  // a cancelled caller gets none at once
  // Cancelling the timer ends its sleep with CancellationError, which it catches, so it exits
  // without yielding.
  timer.cancel();
}

}  // namespace tesk::platform
