/*
 * Drives one tunnel connection from a single start() to its end: start() spawns a worker that runs
 * the engine driver with an EngineCallbackGate, whose plan and event callbacks are posted onto the
 * executor and reach applyPlan() and receive() only while the runtime is still alive. applyPlan()
 * checks the plan, installs it through the tunnel system in settingsTask_, and hands the resulting
 * endpoint back to the engine. receive() either completes the start on `connected` or records a
 * failure stage and stops the engine. When the driver's run returns, runEnded() classifies the
 * outcome and ended() closes the tunnel system and settles the pending start. stop(),
 * finishSystemStop() and retryCleanup() end the run, and retry a close that failed.
 */
#include "TeskCore/openvpn/OVTunnelRuntime.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <ostream>

#include "TeskCore/openvpn/AppleTunnelSettings.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVTunnelPlan.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk {

namespace {

const Log& log() {
  static const Log instance("TeskVPN", "tunnel-lifecycle");
  return instance;
}

std::exception_ptr failure(OVFailure::Kind kind) {
  return std::make_exception_ptr(OVFailure(kind));
}

// Waits for `reply` like OneShot::wait(), and calls `onCancel` (on the task's executor) when the
// waiting task is cancelled meanwhile; the wait itself goes on until the reply comes.
Async<void> waitCallingOnCancel(OneShot<bool> reply, std::function<void()> onCancel) {
  // The slot is connected only when the caller runs under a cancellation-aware completion. Without
  // a connected slot, cancelling the caller never reaches onCancel.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  auto slot = cancellation.slot();
  if (slot.is_connected()) {
    slot.assign([onCancel](asio::cancellation_type) { onCancel(); });
  }
  // The error is held rather than rethrown at once, so that the slot is cleared on both the normal
  // path and the throwing path. Otherwise the handler could outlive the wait.
  std::exception_ptr error;
  try {
    co_await reply.wait();
  } catch (...) {
    error = std::current_exception();
  }
  if (slot.is_connected()) slot.clear();
  if (error) std::rethrow_exception(error);
}

}  // namespace

std::optional<OVTunnelRuntime::FailureStage> OVTunnelRuntime::failureStage(std::int64_t raw) {
  // The bounds match the enumerators 0 to 11. For example, 4 maps to platformInstallation, while
  // 12 and -1 give nullopt.
  if (raw < 0 || raw > 11) return std::nullopt;
  return static_cast<FailureStage>(raw);
}

std::shared_ptr<OVTunnelRuntime> OVTunnelRuntime::make(
    Executor executor, std::shared_ptr<OVEngineDriver> driver,
    std::shared_ptr<OVTunnelSystem> system, const Clock& clock,
    std::chrono::steady_clock::duration establishWait) {
  // Plain new is used because the constructor is private and make_shared could not reach it.
  return std::shared_ptr<OVTunnelRuntime>(new OVTunnelRuntime(
      std::move(executor), std::move(driver), std::move(system), clock, establishWait));
}

OVTunnelRuntime::OVTunnelRuntime(Executor executor, std::shared_ptr<OVEngineDriver> driver,
                                 std::shared_ptr<OVTunnelSystem> system, const Clock& clock,
                                 std::chrono::steady_clock::duration establishWait)
    : executor_(std::move(executor)),
      clock_(clock),
      establishWait_(establishWait),
      driver_(std::move(driver)),
      system_(std::move(system)) {}

OVTunnelRuntime::~OVTunnelRuntime() {
  // Nothing may run on unattended: release a waiting establish, stop the engine, and let a
  // pending start() return (it touches nothing of this object after its wait).
  if (used_ && !engineFinished_) driver_->stop();
  if (gate_) gate_->cancel();
  if (startReply_) startReply_->fail(std::make_exception_ptr(CancellationError()));
}

Subscription OVTunnelRuntime::observeState(std::function<void(State)> fn) {
  return state_.subscribe([fn = std::move(fn)](const State& state) { fn(state); });
}

void OVTunnelRuntime::setState(State state) {
  // The value is assigned even when it is unchanged, so subscribers also see repeats; only real
  // changes are logged.
  if (state != state_.value()) log().info("tunnel runtime ", state_.value(), " -> ", state);
  state_.set(state);
}

// The first recorded stage wins. The one exception is engineSession, which a later, more specific
// stage may replace: engineSession followed by platformInstallation ends as platformInstallation,
// while platformInstallation followed by engineSession stays platformInstallation.
void OVTunnelRuntime::recordFailure(FailureStage stage) {
  if (failureStage_ == FailureStage::none ||
      (failureStage_ == FailureStage::engineSession && stage != FailureStage::engineSession)) {
    failureStage_ = stage;
    log().notice("tunnel runtime failure stage ", stage);
  }
}

void OVTunnelRuntime::resumeStart(std::exception_ptr error) {
  // The pending start is settled at most once. The reset below makes any later call a no-op.
  if (!startReply_) return;
  if (error) {
    startReply_->fail(error);
  } else {
    startReply_->resume(true);
  }
  startReply_.reset();
}

Async<void> OVTunnelRuntime::start(OVMaterial material) {
  // used_ is set only after the cancellation and freshness checks pass, so a first call that is
  // cancelled or has expired material leaves the runtime startable.
  if (used_) throw OVFailure(OVFailure::Kind::unavailable);
  co_await checkCancellation();
  material.checkFresh(clock_.now());
  used_ = true;

  const std::weak_ptr<OVTunnelRuntime> weak = weak_from_this();
  const Executor executor = executor_;
  // The handler captures the runtime only weakly, so a cancelled start cannot keep it alive. The
  // post moves the stop onto the executor, and the lock check skips spawning a task once the
  // runtime is gone.
  auto onCancel = [weak, executor] {
    asio::post(executor, [weak, executor] {
      if (!weak.lock()) return;
      spawn(executor, [weak]() -> Async<void> {
        if (auto self = weak.lock()) co_await self->stop();
      });
    });
  };

  OneShot<bool> reply;
  startReply_ = reply;
  setState(State::connecting);
  // If the runtime is already gone, the engine still gets an empty endpoint, so it is never left
  // waiting for its descriptor.
  auto apply = [weak, executor](std::string plan, std::function<void(OVTunnelEndpoint)> finish) {
    asio::post(executor, [weak, plan = std::move(plan), finish = std::move(finish)]() mutable {
      if (auto self = weak.lock()) {
        self->applyPlan(std::move(plan), std::move(finish));
      } else {
        finish({});
      }
    });
  };
  auto receive = [weak, executor](OVEngineEvent event) {
    asio::post(executor, [weak, event] {
      if (auto self = weak.lock()) self->receive(event);
    });
  };
  auto gate =
      std::make_shared<EngineCallbackGate>(std::move(apply), std::move(receive), establishWait_);
  gate_ = gate;
  // The worker holds the driver and the gate strongly but the runtime weakly. Whatever the run
  // throws is captured and handed to runEnded(), which only runs if the runtime still exists.
  worker_ = spawn(
      executor_,
      [weak, driver = driver_, material = std::move(material), gate]() mutable -> Async<void> {
        std::exception_ptr error;
        try {
          co_await driver->run(std::move(material), gate);
        } catch (...) {
          error = std::current_exception();
        }
        if (auto self = weak.lock()) co_await self->runEnded(error);
      });
  // This returns only when resumeStart() or the destructor settles the reply.
  co_await waitCallingOnCancel(reply, onCancel);
}

Async<void> OVTunnelRuntime::runEnded(std::exception_ptr error) {
  // The local shared_ptr keeps the object alive across the awaits below, even if its owner lets go
  // meanwhile.
  auto self = shared_from_this();
  if (!error) {
    // A run that returns cleanly counts as engineReturned only when nothing else was recorded
    // first. After a plan refusal, for example, the stage stays platformInstallation.
    if (failureStage_ == FailureStage::none) recordFailure(FailureStage::engineReturned);
    co_await ended(false);
    co_return;
  }
  bool cleanupFailed = false;
  try {
    std::rethrow_exception(error);
  } catch (const OVFailure& failure) {
    switch (failure.kind()) {
      case OVFailure::Kind::nativeEngine:
        nativeFailureCode_ = failure.code();
        // Native code 1 maps to engineConfiguration (stage 1); any other code, such as 7, maps to
        // engineSession (stage 2).
        recordFailure(failure.code() == 1 ? FailureStage::engineConfiguration
                                          : FailureStage::engineSession);
        break;
      case OVFailure::Kind::cleanupFailed:
        recordFailure(FailureStage::cleanup);
        cleanupFailed = true;
        break;
      case OVFailure::Kind::expiredTicket:
        recordFailure(FailureStage::expiredMaterial);
        break;
      default:
        recordFailure(FailureStage::engineSession);
        break;
    }
  } catch (...) {
    // A cancellation is recorded only when it is the sole cause. After stop() it becomes
    // engineCancelled, but after an engineReconnect it stays engineReconnect.
    if (isCancellation(error)) {
      if (failureStage_ == FailureStage::none) recordFailure(FailureStage::engineCancelled);
    } else {
      recordFailure(FailureStage::engineSession);
    }
  }
  if (nativeFailureCode_) log().notice("engine run ended with native code ", *nativeFailureCode_);
  co_await ended(cleanupFailed);
}

Async<void> OVTunnelRuntime::ended(bool cleanupFailed) {
  auto self = shared_from_this();
  // This is set first so that applyPlan() and receive() ignore any callbacks still queued for the
  // finished run.
  engineFinished_ = true;
  setState(State::stopping);
  if (gate_) gate_->cancel();
  // When the engine's own cleanup failed, the tunnel system is left open. nativeCleanupUnverified_
  // later makes retryCleanup() throw instead of closing.
  if (cleanupFailed) {
    nativeCleanupUnverified_ = true;
    setState(State::cleanupRequired);
    resumeStart(failure(OVFailure::Kind::cleanupFailed));
    co_return;
  }
  // Any in-flight install is awaited first, so the close cannot race apply().
  if (settingsTask_.valid()) co_await settingsTask_.join();
  bool closed = true;
  try {
    co_await system_->closeAfterEngineStopped();
  } catch (...) {
    closed = false;
  }
  if (!closed) {
    log().error("tunnel system close failed; cleanup required");
    setState(State::cleanupRequired);
    resumeStart(failure(OVFailure::Kind::cleanupFailed));
    co_return;
  }
  settingsApplied_ = false;
  gate_.reset();
  // stopping_ separates a requested stop, which ends in idle with a CancellationError, from any
  // other end, which ends in failed with unavailable.
  setState(stopping_ ? State::idle : State::failed);
  resumeStart(stopping_ ? std::make_exception_ptr(CancellationError())
                        : failure(OVFailure::Kind::unavailable));
}

void OVTunnelRuntime::applyPlan(std::string bytes, std::function<void(OVTunnelEndpoint)> finish) {
  // A plan that arrives after a stop or the run's end, when the state is not connecting, or while
  // an earlier plan is still being installed, gets an empty endpoint and nothing else.
  if (stopping_ || engineFinished_ || state_.value() != State::connecting ||
      settingsTask_.valid()) {
    finish({});
    return;
  }
  std::optional<OVTunnelPlan> plan;
  // Building the platform settings serves only as a check: a throw from either decoding or
  // building marks the plan invalid.
  try {
    plan = OVTunnelPlan::decode(bytes);
    (void)AppleTunnelSettings::make(*plan);
  } catch (...) {
    plan.reset();
  }
  if (!plan) {
    recordFailure(FailureStage::planValidation);
    setState(State::stopping);
    finish({});
    driver_->stop();
    return;
  }
  // The install task holds the system and the plan but not the runtime. The handle is kept so that
  // ended() can wait for it.
  settingsTask_ =
      spawn(executor_, [system = system_, plan = std::move(*plan)]() -> Async<OVTunnelEndpoint> {
        co_return co_await system->apply(plan);
      });
  const std::weak_ptr<OVTunnelRuntime> weak = weak_from_this();
  spawn(executor_, [weak, task = settingsTask_, finish = std::move(finish)]() -> Async<void> {
    std::optional<OVTunnelEndpoint> endpoint;
    std::exception_ptr refusal;
    try {
      // task.value() rethrows the install's error, which is kept as the refusal.
      endpoint = co_await task.value();
    } catch (...) {
      refusal = std::current_exception();
    }
    auto self = weak.lock();
    if (!endpoint) {
      finish({});
      // The refusal is the cause also when the engine's session ended first while it waited
      // for the installation (a slow network set-up): the same cause, the same stop code.
      if (self && self->engineFinished_ && refusal && !isCancellation(refusal) &&
          self->failureStage_ == FailureStage::engineSession) {
        self->installationError_ = refusal;
        self->recordFailure(FailureStage::platformInstallation);
      }
      // While the engine still runs, a refusal stops it. installationError_ is kept only when no
      // more specific stage than engineSession was recorded before.
      if (self && !self->engineFinished_) {
        log().error("tunnel system refused the plan");
        if (self->failureStage_ == FailureStage::none ||
            self->failureStage_ == FailureStage::engineSession) {
          self->installationError_ = refusal;
        }
        self->recordFailure(FailureStage::platformInstallation);
        self->setState(State::stopping);
        self->driver_->stop();
      }
      co_return;
    }
    // The endpoint goes to the engine only if the run is still connecting and the descriptor is
    // non-negative. settingsApplied_ is what later lets `connected` complete the start.
    if (self && !self->stopping_ && !self->engineFinished_ &&
        self->state_.value() == State::connecting && endpoint->descriptor >= 0) {
      self->settingsApplied_ = true;
      finish(std::move(*endpoint));
    } else {
      finish({});
    }
  });
}

void OVTunnelRuntime::receive(OVEngineEvent event) {
  // Events arriving after a stop, after the run's end, or before the worker exists are dropped.
  if (stopping_ || engineFinished_ || !worker_.valid()) return;
  FailureStage stage = FailureStage::none;
  switch (event) {
    case OVEngineEvent::connecting:
      return;
    case OVEngineEvent::connected:
      // `connected` counts only once the plan is installed and the state is still connecting.
      // Otherwise it is recorded as callbackOrder and ends the run.
      if (settingsApplied_ && state_.value() == State::connecting) {
        setState(State::connected);
        resumeStart(nullptr);
        return;
      }
      stage = FailureStage::callbackOrder;
      break;
    case OVEngineEvent::reconnecting:
      stage = FailureStage::engineReconnect;
      break;
    case OVEngineEvent::disconnected:
      stage = FailureStage::engineDisconnect;
      break;
    case OVEngineEvent::error:
      stage = FailureStage::engineSession;
      break;
  }
  log().notice("engine reported ", event, "; ending the run");
  recordFailure(stage);
  setState(State::stopping);
  // The engine is stopped before the gate is cancelled, so a waiting establish is released only
  // after the engine knows it is stopping.
  driver_->stop();
  if (gate_) gate_->cancel();
}

Async<void> OVTunnelRuntime::stop() {
  auto self = shared_from_this();
  // Calling stop() before start(), when idle, or while cleanup is still required does nothing.
  if (!used_ || state_.value() == State::idle || state_.value() == State::cleanupRequired) {
    co_return;
  }
  // A repeated stop waits for the same worker rather than stopping again.
  if (stopping_) {
    auto worker = worker_;
    if (worker.valid()) co_await worker.join();
    co_return;
  }
  // A failed run has already ended, so acknowledging the stop only returns the state to idle.
  if (state_.value() == State::failed) {
    setState(State::idle);
    co_return;
  }
  stopping_ = true;
  setState(State::stopping);
  // The engine hears of the stop before a waiting establish is released, so it ends as stopped
  // rather than as failed to get its descriptor.
  driver_->stop();
  if (gate_) gate_->cancel();
  auto worker = worker_;
  co_await worker.join();
}

Async<void> OVTunnelRuntime::finishSystemStop() {
  auto self = shared_from_this();
  // Later callers await the outcome of the first caller's task, so they share its result or its
  // error.
  if (systemShutdown_.valid()) {
    auto shared = systemShutdown_;
    co_await shared.value();
    co_return;
  }
  auto task = spawn(executor_, [self]() -> Async<void> {
    co_await self->stop();
    co_await self->retryCleanup();
  });
  systemShutdown_ = task;
  co_await task.join();
  // The handle is cleared before the outcome is rethrown, so a call made after completion starts a
  // fresh shutdown.
  systemShutdown_ = {};
  co_await task.value();
}

Async<void> OVTunnelRuntime::retryCleanup() {
  auto self = shared_from_this();
  // Only a run whose close failed has anything to retry.
  if (state_.value() != State::cleanupRequired) co_return;
  // If the engine's own cleanup is unverified, closing the system is not attempted at all.
  if (nativeCleanupUnverified_) throw OVFailure(OVFailure::Kind::cleanupFailed);
  co_await system_->closeAfterEngineStopped();
  settingsApplied_ = false;
  gate_.reset();
  setState(State::idle);
}

std::ostream& operator<<(std::ostream& os, OVTunnelRuntime::State state) {
  switch (state) {
    case OVTunnelRuntime::State::idle:
      return os << "idle";
    case OVTunnelRuntime::State::connecting:
      return os << "connecting";
    case OVTunnelRuntime::State::connected:
      return os << "connected";
    case OVTunnelRuntime::State::stopping:
      return os << "stopping";
    case OVTunnelRuntime::State::failed:
      return os << "failed";
    case OVTunnelRuntime::State::cleanupRequired:
      return os << "cleanupRequired";
  }
  // This line is reached only for a value outside the declared enumerators.
  return os << "state(?)";
}

std::ostream& operator<<(std::ostream& os, OVTunnelRuntime::FailureStage stage) {
  static constexpr const char* names[] = {"none",
                                          "engineConfiguration",
                                          "engineSession",
                                          "planValidation",
                                          "platformInstallation",
                                          "callbackOrder",
                                          "cleanup",
                                          "engineReconnect",
                                          "engineDisconnect",
                                          "engineCancelled",
                                          "expiredMaterial",
                                          "engineReturned"};
  const auto raw = static_cast<int>(stage);
  // The table must follow the enumerator order, since each index equals the stage's number.
  if (raw >= 0 && raw <= 11) return os << names[raw];
  return os << "stage(" << raw << ")";
}

}  // namespace tesk
