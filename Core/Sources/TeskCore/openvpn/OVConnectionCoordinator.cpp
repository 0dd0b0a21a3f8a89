/*
 * Drives the tunnel's connection through the states idle, connecting, connected, stopping and
 * cleanupRequired, and every change goes through setState so the callback sees each one. connect
 * runs prepare, admission and start with a cancellation check between each step, and on failure it
 * stops the tunnel shielded from cancellation. connectWithinBudget runs connect as a separate task
 * raced by a timer. Once connected, a status task tagged with a fresh observation id follows the
 * tunnel's statuses. disconnect and each new observation replace that id, so stale tasks find
 * themselves outdated and end. A reasserted tunnel stays in cleanupRequired until a verification
 * task obtains a traffic snapshot.
 */
#include "TeskCore/openvpn/OVConnectionCoordinator.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <ostream>

#include "TeskCore/openvpn/OVCapacityAttemptPolicy.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Crypto.hpp"

namespace tesk {

namespace {

using State = OVConnectionCoordinator::State;

// Shared by a budgeted attempt's caller and its timer task; both run on the main thread.
struct OVAttemptTimeoutState {
  // Set by the timer only after a full, uncancelled sleep; the caller reads it to tell a budget
  // expiry from other cancellations.
  bool expired = false;
};

// The largest budget connectWithinBudget accepts.
constexpr double kLongestAttempt = 15.0;
constexpr double kVerificationPause = 0.25;
constexpr int kVerificationTries = 3;

// Cancels a task when the scope that owns it ends (a loop's verification task).
struct CancelOnExit {
  // Held by reference, so the guard cancels whichever task the handle holds when the loop's scope
  // ends, including one assigned later.
  TaskHandle<void>& task;
  ~CancelOnExit() { task.cancel(); }
};

// Waits for `task` to end. Unlike join(), a cancellation of the waiting task is passed on to
// `task` (the wait itself still lasts until `task` has ended).
Async<void> joinPassingCancellation(Executor executor, TaskHandle<void> task) {
  if (co_await isCancelled()) task.cancel();  // cancelled before the wait began
  auto initiation = [executor, task](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto handlerExecutor = asio::get_associated_executor(handler);
    // The handler moves into a shared_ptr so the copyable lambdas below can hold it; it runs
    // through asio::post on its own executor after the join, never inline.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    if (slot.is_connected()) {
      // Cancelling the waiter only cancels `task`; the wait still completes only after `task` has
      // ended.
      slot.assign([task](asio::cancellation_type) { task.cancel(); });
    }
    auto resume = [task, shared, handlerExecutor]() -> Async<void> {
      co_await task.join();
      asio::post(handlerExecutor, [shared]() mutable { (*shared)(); });
    };
    // The join runs as its own task on `executor`, so the waiting coroutine resumes only through
    // the posted handler.
    spawn(executor, std::move(resume));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                       asio::use_awaitable);
}

// Sleeps the budget (whole nanoseconds, truncated); when the time is up, marks the attempt
// expired and cancels its connect. A cancelled timer ends without effect.
Async<void> budgetTimer(Clock& clock, double seconds,
                        std::shared_ptr<OVAttemptTimeoutState> timeout,
                        TaskHandle<void> connectTask) {
  // For example, 1.0000000019 s becomes 1.000000001 s, so the sleep never runs past the budget by
  // a fraction of a nanosecond.
  const double truncated = std::trunc(seconds * 1e9) / 1e9;
  try {
    co_await clock.sleep(truncated);
  } catch (...) {
    co_return;
  }
  // A cancellation that arrives after the sleep also leaves the attempt unmarked, so a timer
  // cancelled by a finished connect cannot mark it expired.
  if (co_await isCancelled()) co_return;
  timeout->expired = true;
  connectTask.cancel();
}

// Only a platform::HttpError of kind cancelled counts; any other exception, including a
// CancellationError, gives false.
bool isCancelledRequest(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::HttpError& failure) {
    return failure.kind() == platform::HttpError::Kind::cancelled;
  } catch (...) {
    return false;
  }
}

// Runs the tunnel's stop out of the caller's cancellation; true when it confirmed the stop.
Async<bool> stopShielded(std::shared_ptr<OVSystemTunnel> tunnel) {
  try {
    // shielded keeps the caller's cancellation from interrupting the stop; any exception from the
    // stop is reported as false.
    auto stopping = shielded(tunnel->stop());
    co_await std::move(stopping);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

}  // namespace

// The observation id starts as a fresh UUID and is replaced whenever an observation starts or
// ends.
OVConnectionCoordinator::OVConnectionCoordinator(Executor executor, Clock& clock,
                                                 std::shared_ptr<OVSystemTunnel> tunnel)
    : executor_(std::move(executor)),
      clock_(clock),
      observationID_(crypto::uuidString()),
      tunnel_(std::move(tunnel)) {}

OVConnectionCoordinator::~OVConnectionCoordinator() {
  // Only the status task is cancelled here: a running connect or disconnect holds a strong
  // reference, so the destructor cannot run during one.
  statusTask_.cancel();
}

void OVConnectionCoordinator::setState(State state) {
  state_ = state;
  if (onStateChange) {
    // Copying first keeps the callable alive while it runs, even if it reassigns onStateChange.
    auto callback = onStateChange;  // the callback may replace itself
    callback(state);
  }
}

Async<void> OVConnectionCoordinator::connect(OVAdmission admission) {
  // shared_from_this needs the coordinator to be owned by a std::shared_ptr already; otherwise it
  // throws std::bad_weak_ptr.
  auto self = shared_from_this();  // an attempt keeps its coordinator alive until it returns
  // The refusal happens before any setState, so a running attempt's state stays as it is.
  if (state_ != State::idle) throw OVFailure(OVFailure::Kind::unavailable);
  setState(State::connecting);
  std::shared_ptr<OVTicketLease> lease;
  std::exception_ptr failure;
  try {
    co_await checkCancellation();
    co_await tunnel_->prepare();
    co_await checkCancellation();
    lease = co_await admission();
    // An admission that returns no lease is a refusal and is handled like any other failure below.
    if (!lease) throw OVFailure(OVFailure::Kind::unavailable);
    co_await checkCancellation();
    co_await tunnel_->start(lease);
    co_await checkCancellation();
  } catch (...) {
    failure = std::current_exception();
  }
  // The ticket never outlives the attempt; after a successful start the tunnel has taken it.
  if (lease) lease->discard();
  if (failure) {
    // The cleanup runs outside the catch block because co_await may not appear inside a handler.
    co_await cleanUpFailedConnect(failure);
    co_return;
  }
  setState(State::connected);
  observeConnectedTunnel();
}

Async<void> OVConnectionCoordinator::cleanUpFailedConnect(std::exception_ptr failure) {
  setState(State::stopping);
  // Also when nothing was started yet: the system may hold a half-started tunnel.
  const bool stopped = co_await stopShielded(tunnel_);
  if (stopped) {
    setState(State::idle);
    // The original failure is rethrown, so the caller sees cleanupFailed only when the stop itself
    // failed.
    rethrowNormalized(failure);
  }
  setState(State::cleanupRequired);
  throw OVFailure(OVFailure::Kind::cleanupFailed);
}

Async<void> OVConnectionCoordinator::connectWithinBudget(double seconds, OVAdmission admission) {
  // The negated form also refuses NaN; zero, negative, infinite and over-15 budgets fail before
  // any task is spawned or the state is touched.
  if (!(std::isfinite(seconds) && seconds > 0 && seconds <= kLongestAttempt)) {
    throw OVFailure(OVFailure::Kind::connectionAttemptTimedOut);
  }
  auto self = shared_from_this();
  auto timeout = std::make_shared<OVAttemptTimeoutState>();
  const double startedAt = clock_.now();
  // connect runs as its own task so the timer can cancel it while this coroutine waits; the two
  // tasks share `timeout`.
  auto connectTask = spawn(executor_, connect(std::move(admission)));
  auto timerTask = spawn(executor_, budgetTimer(clock_, seconds, timeout, connectTask));
  // A cancellation of this call reaches connect, which cleans up before this coroutine resumes.
  co_await joinPassingCancellation(executor_, connectTask);

  std::exception_ptr failure = connectTask.error();
  if (!failure) {
    if (co_await isCancelled()) {
      failure = std::make_exception_ptr(CancellationError());
    } else if (!timeout->expired && clock_.now() < startedAt + seconds) {
      timerTask.cancel();
      co_return;
    } else {
      // Up, but too late: a tunnel is never left connected behind a failure.
      try {
        co_await disconnect();
        failure = std::make_exception_ptr(OVFailure(OVFailure::Kind::connectionAttemptTimedOut));
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }

  // Stops the timer on every remaining path, so it cannot set `expired` after this returns.
  timerTask.cancel();
  // A failed cleanup takes precedence over the caller's cancellation and over the original
  // failure.
  if (state_ == State::cleanupRequired) throw OVFailure(OVFailure::Kind::cleanupFailed);
  if (co_await isCancelled()) {
    // Only a tunnel that is up is disconnected before the cancellation is reported.
    if (state_ == State::connected) co_await disconnect();
    throw CancellationError();
  }
  // When the timer fired, these three kinds of failure are reported as the time-out; any other
  // failure keeps its type.
  if (timeout->expired && (isCancellation(failure) || isCancelledRequest(failure) ||
                           OVCapacityAttemptPolicy::isTransient(failure))) {
    throw OVFailure(OVFailure::Kind::connectionAttemptTimedOut);
  }
  rethrowNormalized(failure);
}

Async<void> OVConnectionCoordinator::disconnect() {
  auto self = shared_from_this();
  // cleanupRequired is accepted, so a disconnect retries a stop that failed earlier.
  switch (state_) {
    case State::idle:
      co_return;
    case State::connecting:
    case State::stopping:
      throw OVFailure(OVFailure::Kind::unavailable);
    case State::connected:
    case State::cleanupRequired:
      break;
  }
  // Ending the observation first changes the id, so the status task cannot act on statuses this
  // stop produces.
  endObservation();
  setState(State::stopping);
  const bool stopped = co_await stopShielded(tunnel_);
  if (!stopped) {
    setState(State::cleanupRequired);
    throw OVFailure(OVFailure::Kind::cleanupFailed);
  }
  setState(State::idle);
}

Async<std::optional<OVTrafficSnapshot>> OVConnectionCoordinator::trafficSnapshot() {
  // The local copy keeps the tunnel alive across the await even if the coordinator is released
  // meanwhile.
  auto tunnel = tunnel_;
  co_return co_await tunnel->trafficSnapshot();
}

Async<void> OVConnectionCoordinator::qualificationInterruptTransport() {
  if (state_ != State::connected) throw OVFailure(OVFailure::Kind::unavailable);
  auto tunnel = tunnel_;
  co_await tunnel->qualificationInterruptTransport();
}

Async<void> OVConnectionCoordinator::waitForRecoveryNetwork() {
  auto tunnel = tunnel_;
  co_await tunnel->waitForRecoveryNetwork();
}

Async<void> OVConnectionCoordinator::waitForTransitionNetwork() {
  auto tunnel = tunnel_;
  co_await tunnel->waitForTransitionNetwork();
}

void OVConnectionCoordinator::endObservation() {
  // A fresh id, not only the cancel, makes an observe task already past its cancellation check see
  // that it is stale.
  observationID_ = crypto::uuidString();
  statusTask_.cancel();
  statusTask_ = {};
}

void OVConnectionCoordinator::observeConnectedTunnel() {
  statusTask_.cancel();
  observationID_ = crypto::uuidString();
  // The stream is obtained before the spawn and moved into observe, which receives the coordinator
  // only weakly.
  auto stream = tunnel_->statuses();
  statusTask_ = spawn(
      executor_, observe(weak_from_this(), std::move(stream), observationID_, executor_, clock_));
}

// Holds the coordinator only between waits, so a released coordinator is not kept alive by its
// observation; after every wait it re-checks cancellation, the observation's identity and the
// state before it changes anything.
Async<void> OVConnectionCoordinator::observe(std::weak_ptr<OVConnectionCoordinator> weak,
                                             LatestValueStream<OVSystemStatus> stream,
                                             std::string observation, Executor executor,
                                             Clock& clock) {
  TaskHandle<void> verification;
  // Armed when a reassertion began from a trusted or verifying state, so the next connected status
  // starts a verification.
  bool reassertion = false;
  CancelOnExit cancelVerification{verification};
  for (;;) {
    // An ended stream (no value) leaves the status unknown, so a connected coordinator is moved to
    // cleanupRequired.
    const std::optional<OVSystemStatus> status = co_await stream.next();
    const bool cancelled = co_await isCancelled();
    auto self = weak.lock();
    if (!status) {
      if (self && !cancelled && self->observationID_ == observation &&
          self->state_ == State::connected) {
        self->setState(State::cleanupRequired);
      }
      co_return;
    }
    if (!self || cancelled || self->observationID_ != observation) co_return;
    const State before = self->state_;
    // Outside connected and cleanupRequired the observation ends without any change.
    if (before != State::connected && before != State::cleanupRequired) co_return;

    switch (*status) {
      case OVSystemStatus::disconnected: {
        // Without a handler the drop is treated as final: the state goes to idle and no stop is
        // run.
        verification.cancel();
        if (!self->onUnexpectedDisconnection) {
          self->setState(State::idle);
          co_return;
        }
        self->setState(State::stopping);
        auto tunnel = self->tunnel_;
        // The strong reference is dropped across each await so the coordinator can be released
        // meanwhile; it is re-locked and re-checked afterwards.
        self.reset();
        const OVInterruption reason = co_await tunnel->interruptionReason();
        if (co_await isCancelled()) co_return;
        self = weak.lock();
        // A changed id means a disconnect or a new observation replaced this one while the reason
        // was fetched.
        if (!self || self->observationID_ != observation) co_return;
        self.reset();
        const bool stopped = co_await stopShielded(tunnel);
        self = weak.lock();
        if (!self) co_return;
        if (!stopped) {
          self->setState(State::cleanupRequired);
          co_return;
        }
        const bool cancelledDuringStop = co_await isCancelled();
        if (cancelledDuringStop || self->observationID_ != observation) co_return;
        self->setState(State::idle);
        // The callback runs once idle is set, so a connect started from it is accepted.
        if (auto callback = self->onUnexpectedDisconnection) callback(reason);
        co_return;
      }
      case OVSystemStatus::connected:
        // For example, connected, then reasserting, then connected spawns a verification, while a
        // cleanupRequired reached through a `connecting` status never does.
        if (before == State::cleanupRequired && reassertion) {
          verification = spawn(executor, verifyReassertedTunnel(weak, observation, clock));
          reassertion = false;
        }
        break;
      case OVSystemStatus::reasserting:
        // Stays armed if a verification was running or already pending, or if the tunnel was
        // trusted; a reassertion from an untrusted cleanupRequired does not arm it.
        reassertion = verification.valid() || reassertion || before == State::connected;
        verification.cancel();
        verification = {};
        self->setState(State::cleanupRequired);
        break;
      // These statuses clear any pending verification, leaving the tunnel untrusted until a
      // disconnect.
      case OVSystemStatus::invalid:
      case OVSystemStatus::connecting:
      case OVSystemStatus::disconnecting:
        verification.cancel();
        verification = {};
        reassertion = false;
        self->setState(State::cleanupRequired);
        break;
    }
  }
}

// A re-asserted tunnel is trusted again only once it answers a traffic request: up to three
// requests, 0.25 s apart, each after the previous one answered.
Async<void> OVConnectionCoordinator::verifyReassertedTunnel(
    std::weak_ptr<OVConnectionCoordinator> weak, std::string observation, Clock& clock) {
  // Each round re-locks the coordinator and checks its id and state, so a disconnect, a new
  // observation or a state change ends the verification.
  for (int attempt = 1;; ++attempt) {
    if (co_await isCancelled()) co_return;
    std::shared_ptr<OVSystemTunnel> tunnel;
    {
      auto self = weak.lock();
      if (!self || self->observationID_ != observation || self->state_ != State::cleanupRequired) {
        co_return;
      }
      tunnel = self->tunnel_;
    }
    // An empty snapshot counts as no answer: three empty answers end the task with the state still
    // cleanupRequired.
    const std::optional<OVTrafficSnapshot> snapshot = co_await tunnel->trafficSnapshot();
    if (snapshot) {
      if (co_await isCancelled()) co_return;
      auto self = weak.lock();
      if (self && self->observationID_ == observation && self->state_ == State::cleanupRequired) {
        self->setState(State::connected);
      }
      co_return;
    }
    if (attempt == kVerificationTries) co_return;
    try {
      co_await clock.sleep(kVerificationPause);
    } catch (...) {
      co_return;
    }
  }
}

const char* name(OVConnectionCoordinator::State state) noexcept {
  switch (state) {
    case State::idle:
      return "idle";
    case State::connecting:
      return "connecting";
    case State::connected:
      return "connected";
    case State::stopping:
      return "stopping";
    case State::cleanupRequired:
      return "cleanupRequired";
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  return "idle";
}

std::ostream& operator<<(std::ostream& os, OVConnectionCoordinator::State state) {
  return os << name(state);
}

}  // namespace tesk
