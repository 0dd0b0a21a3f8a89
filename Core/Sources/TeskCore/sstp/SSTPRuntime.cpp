/*
 * Drives one SSTP connection. start() spawns a worker that runs the session. The session's
 * configuration callback applies system settings, builds the bridge, activates the data path and
 * starts the bridge, while start() waits on a Startup. The session ending, a bridge failure or a
 * path change all lead to stop(), whose calls share one cleanup sequence: cancel the session, join
 * the worker, stop the bridge, and clear settings once applied. terminationCode_ keeps the first
 * specific reason for the end. state_ moves from idle through starting and connected to stopping,
 * then stopped or cleanupRequired, and each change is passed to onStateChange.
 */
#include "TeskCore/sstp/SSTPRuntime.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "TeskCore/sstp/SSTPControlSession.hpp"
#include "TeskCore/sstp/SSTPFailureCode.hpp"
#include "TeskCore/sstp/SSTPIPv4.hpp"
#include "TeskCore/sstp/SSTPPacketRuns.hpp"
#include "TeskCore/sstp/SSTPSessionError.hpp"
#include "TeskPlatform/network/NetlinkPathMonitor.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/PlatformError.hpp"

namespace tesk {

namespace {

std::exception_ptr closedError() {
  return std::make_exception_ptr(SSTPSessionError(SSTPSessionError::closed));
}

}  // namespace

// The caller's wait in start(): completed once by the runtime; the caller's cancellation asks
// the runtime to stop, and the wait ends only when that stop completes it.
class SSTPRuntime::Startup {
 public:
  void complete(std::exception_ptr error) {
    // Only the first outcome counts. waiter_ is moved out and cleared before it is called, so a
    // nested complete() cannot deliver twice.
    if (outcome_) return;
    outcome_ = error;
    if (waiter_) {
      auto waiter = std::move(waiter_);
      waiter_ = nullptr;
      waiter(error);
    }
  }

  Async<void> wait(std::weak_ptr<SSTPRuntime> runtime, Executor executor) {
    auto initiation = [this, runtime, executor](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        // Cancelling the caller does not end the wait by itself. It posts a stop of the runtime,
        // and the wait ends only when cleanup calls finishStartup.
        slot.assign([runtime, executor](asio::cancellation_type) {
          asio::post(executor, [runtime, executor] {
            if (auto self = runtime.lock())
              spawn(executor, [self]() -> Async<void> { (void)co_await self->stop(); });
          });
        });
      }
      // Wrapping the handler in a shared_ptr makes deliver copyable, as std::function in waiter_
      // requires.
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      auto deliver = [shared](std::exception_ptr error) {
        auto ex = asio::get_associated_executor(*shared);
        // Delivered in a job on the handler's executor, so the caller resumes off complete()'s
        // stack. The slot is cleared first so a late cancellation does not reach a finished wait.
        asio::post(ex, [shared, error]() mutable {
          auto slot = asio::get_associated_cancellation_slot(*shared);
          if (slot.is_connected()) slot.clear();
          (*shared)(error);
        });
      };
      // An outcome that arrived before the wait began is delivered at once.
      if (outcome_) {
        deliver(*outcome_);
      } else {
        waiter_ = deliver;
      }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        std::move(initiation), asio::use_awaitable);
  }

 private:
  std::optional<std::exception_ptr> outcome_;
  std::function<void(std::exception_ptr)> waiter_;
};

std::shared_ptr<SSTPRuntime> SSTPRuntime::make(Executor executor,
                                               std::shared_ptr<SSTPRuntimeSession> session,
                                               std::shared_ptr<SSTPRuntimeSystem> system,
                                               std::string serverIPv4, MakeBridge makeBridge) {
  return std::shared_ptr<SSTPRuntime>(new SSTPRuntime(std::move(executor), std::move(session),
                                                      std::move(system), std::move(serverIPv4),
                                                      std::move(makeBridge)));
}

std::shared_ptr<SSTPRuntime> SSTPRuntime::make(Executor executor,
                                               std::shared_ptr<SSTPRuntimeSession> session,
                                               std::shared_ptr<SSTPRuntimeSystem> system,
                                               std::string serverIPv4,
                                               std::shared_ptr<OVPacketFlow> flow) {
  // The bridge factory is installed once the runtime exists, as the bridge reports to it.
  auto runtime =
      make(executor, session, std::move(system), std::move(serverIPv4),
           [](const SSTPIPCP::Configuration&, int) -> std::shared_ptr<SSTPRuntimeBridge> {
             // A placeholder factory that always throws. It is replaced below, before the runtime
             // is returned.
             throw SSTPSessionError(SSTPSessionError::closed);
           });
  std::weak_ptr<SSTPRuntime> weak = runtime;
  // The system flow's batches (up to 1024 packets from a TUN device) reach the bridge in runs
  // of at most its limit.
  auto runs = SSTPPacketRuns::make(executor, std::move(flow), SSTPPacketBridge::maxBatch);
  // The bridge sends through the session and reports failures only through failureDetail. That
  // callback passes the code to bridgeFailed, or, when the runtime is gone, cancels the session
  // directly.
  runtime->makeBridge_ = [executor, flow = std::move(runs), session, weak](
                             const SSTPIPCP::Configuration& c, int mtu) {
    std::shared_ptr<SSTPRuntimeBridge> bridge = SSTPPacketBridge::make(
        executor, flow, c.address, mtu,
        [session](sstp::Bytes packet) -> Async<void> {
          co_await session->sendIPv4(std::move(packet));
        },
        [] {},
        [executor, weak, session](int code) {
          spawn(executor, [weak, session, code]() -> Async<void> {
            if (auto self = weak.lock()) {
              co_await self->bridgeFailed(code);
            } else {
              co_await session->cancel();
            }
          });
        });
    return bridge;
  };
  return runtime;
}

std::shared_ptr<SSTPRuntime> SSTPRuntime::make(Executor executor, Executor io, const SSTPNode& node,
                                               const std::string& serverIPv4,
                                               std::shared_ptr<SSTPRuntimeSystem> system,
                                               std::shared_ptr<OVPacketFlow> flow,
                                               NodeOptions options) {
  (void)SSTPIPv4::address(serverIPv4);
  Clock& clock = options.clock ? *options.clock : SystemClock::shared();
  auto session = SSTPControlSession::make(executor, std::move(io), node.host(), node.port(),
                                          serverIPv4, clock, std::move(options.trust));
  auto runtime = make(executor, session, std::move(system), serverIPv4, std::move(flow));
  runtime->monitorFactory_ =
      options.monitorFactory ? options.monitorFactory : platform::NetlinkPathMonitor::factory();
  return runtime;
}

SSTPRuntime::SSTPRuntime(Executor executor, std::shared_ptr<SSTPRuntimeSession> session,
                         std::shared_ptr<SSTPRuntimeSystem> system, std::string serverIPv4,
                         MakeBridge makeBridge)
    : executor_(std::move(executor)),
      session_(std::move(session)),
      system_(std::move(system)),
      serverIPv4_(std::move(serverIPv4)),
      makeBridge_(std::move(makeBridge)) {}

void SSTPRuntime::setState(State state) {
  state_ = state;
  if (onStateChange) onStateChange(state);
}

void SSTPRuntime::checkStarting() const {
  // Called after each await in configured(), because a stop may have begun while it was suspended.
  if (state_ != State::starting) throw SSTPSessionError(SSTPSessionError::closed);
}

void SSTPRuntime::finishStartup(std::exception_ptr error) {
  // startup_ is moved out and reset before completing, so a second finishStartup does nothing.
  if (!startup_) return;
  auto startup = std::move(startup_);
  startup_.reset();
  startup->complete(error);
}

Async<void> SSTPRuntime::start(SSTPRuntimeSession::CredentialsProvider credentials) {
  auto self = shared_from_this();
  // A runtime starts once and only from idle; every later call throws closed.
  if (state_ != State::idle) throw SSTPSessionError(SSTPSessionError::closed);
  if (co_await isCancelled()) throw CancellationError();
  setState(State::starting);

  if (monitorFactory_) {
    pathMonitor_ = monitorFactory_();
    std::weak_ptr<SSTPRuntime> weak = self;
    Executor executor = executor_;
    pathMonitor_->start("brenn.teskvpn.sstp.physical-path",
                        [weak, executor](const platform::NetworkPath& path) {
                          const bool available = path.satisfied;
                          auto interfaces = OVNetworkChangePolicy::interfacesOf(path);
                          spawn(executor, [weak, available, interfaces]() -> Async<void> {
                            if (auto self = weak.lock())
                              co_await self->observePath(available, interfaces);
                          });
                        });
  }

  auto startup = std::make_shared<Startup>();
  startup_ = startup;
  std::weak_ptr<SSTPRuntime> weak = self;
  SSTPRuntimeSession::OnConfiguration onConfiguration =
      [weak](SSTPIPCP::Configuration configuration) -> Async<void> {
    auto self = weak.lock();
    if (!self) throw SSTPSessionError(SSTPSessionError::closed);
    co_await self->configured(std::move(configuration));
  };
  SSTPRuntimeSession::OnIPv4 onIPv4 = [weak](sstp::Bytes packet) -> Async<void> {
    auto self = weak.lock();
    if (!self) throw SSTPSessionError(SSTPSessionError::closed);
    co_await self->received(std::move(packet));
  };
  worker_ = spawn(executor_, [self, credentials, onConfiguration, onIPv4]() -> Async<void> {
    std::exception_ptr error;
    try {
      co_await self->session_->run(credentials, onConfiguration, onIPv4);
      // A run that returns without throwing still means the connection ended, reported as
      // peerClosed.
      error = std::make_exception_ptr(SSTPSessionError(SSTPSessionError::peerClosed));
    } catch (...) {
      error = std::current_exception();
    }
    self->ended(error);
  });
  // Returns normally once connected, or throws the failure or cancellation that cleanup passes to
  // finishStartup.
  co_await startup->wait(self, executor_);
}

Async<void> SSTPRuntime::configured(SSTPIPCP::Configuration configuration) {
  auto self = shared_from_this();
  checkStarting();
  const int mtu = co_await session_->negotiatedMTU();
  checkStarting();
  // Set before applying, so cleanup clears even settings that were only partly applied.
  settingsTouched_ = true;
  auto system = system_;
  auto server = serverIPv4_;
  // Runs as its own task so stop() can cancel the apply through settingsTask_.
  settingsTask_ = spawn(executor_, [system, configuration, server, mtu]() -> Async<void> {
    co_await system->apply(configuration, server, mtu);
  });
  std::exception_ptr applyFailure;
  try {
    co_await settingsTask_.value();
  } catch (...) {
    applyFailure = std::current_exception();
  }
  if (applyFailure) {
    // Records the settings code, then rethrows so the session run fails and the worker reaches
    // ended().
    terminationCode_ = SSTPFailureCode::settings;
    std::rethrow_exception(applyFailure);
  }
  settingsTask_ = {};
  checkStarting();
  co_await checkCancellation();
  // The bridge is built before the data path is activated but started only after. Inbound packets
  // that arrive before the state becomes connected are refused in received().
  bridge_ = makeBridge_(configuration, mtu);
  co_await session_->activateDataPath();
  checkStarting();
  co_await checkCancellation();
  bridge_->start();
  setState(State::connected);
  // A null outcome makes start() return normally.
  finishStartup(nullptr);
}

Async<void> SSTPRuntime::received(sstp::Bytes packet) {
  if (state_ != State::connected || !bridge_) throw SSTPSessionError(SSTPSessionError::closed);
  bridge_->deliver(packet);
  co_return;
}

void SSTPRuntime::ended(std::exception_ptr error) {
  if (state_ == State::stopping || state_ == State::stopped || state_ == State::cleanupRequired)
    return;
  failure_ = error;
  // A code already set, by bridgeFailed, observePath or a settings failure, is kept; only
  // ownerStop is replaced by the classified error.
  if (terminationCode_ == SSTPFailureCode::ownerStop)
    terminationCode_ = SSTPFailureCode::classify(error);
  std::weak_ptr<SSTPRuntime> weak = shared_from_this();
  // The stop is spawned rather than awaited, since ended() runs on the worker and cleanup joins
  // the worker; awaiting it here would wait on itself.
  spawn(executor_, [weak]() -> Async<void> {
    if (auto self = weak.lock()) (void)co_await self->stop();
  });
}

Async<void> SSTPRuntime::bridgeFailed(int code) {
  auto self = shared_from_this();
  // Set before the cancel, so the ended() that follows keeps this code instead of classifying the
  // cancellation.
  terminationCode_ = code;
  co_await session_->cancel();
}

Async<void> SSTPRuntime::observePath(bool available, OVNetworkChangePolicy::Interfaces interfaces) {
  auto self = shared_from_this();
  if (state_ != State::starting && state_ != State::connected) co_return;
  if (pathPolicy_.observe(available, interfaces, false)) {
    terminationCode_ = SSTPFailureCode::pathChanged;
    (void)co_await stop();
  }
}

Async<bool> SSTPRuntime::stop() {
  auto self = shared_from_this();
  // Overlapping stop() calls await the same cleanup task and get its result.
  if (cleanup_) {
    auto running = *cleanup_;
    co_return co_await running.value();
  }
  // Only stopped returns at once. From cleanupRequired a new stop runs cleanup again and retries
  // clearing the settings.
  if (state_ == State::stopped) co_return true;
  setState(State::stopping);
  if (pathMonitor_) pathMonitor_->cancel();
  if (bridge_) bridge_->stop();
  settingsTask_.cancel();
  worker_.cancel();
  auto task = spawn(executor_, cleanupSequence());
  cleanup_ = task;
  const bool result = co_await task.value();
  // Cleared only if no newer cleanup has replaced this one.
  if (cleanup_ && *cleanup_ == task) cleanup_.reset();
  co_return result;
}

Async<bool> SSTPRuntime::cleanupSequence() {
  auto self = shared_from_this();
  // The session is cancelled first so its run returns and the worker join below can finish.
  co_await session_->cancel();
  co_await worker_.join();
  if (bridge_) co_await bridge_->stopAndWait();
  worker_ = {};
  bridge_.reset();
  settingsTask_ = {};
  if (settingsTouched_) {
    std::optional<std::int64_t> errorCode;
    try {
      co_await system_->clear();
    } catch (const PlatformError& error) {
      errorCode = error.code();
    } catch (...) {
      errorCode = -1;
    }
    // A failed clear leaves settingsTouched_ true, so a later stop tries again; the start() waiter
    // gets closed and stop() returns false.
    if (errorCode) {
      cleanupErrorCode_ = errorCode;
      setState(State::cleanupRequired);
      finishStartup(closedError());
      co_return false;
    }
    settingsTouched_ = false;
  }
  setState(State::stopped);
  // The waiter gets the session's failure, or CancellationError when none was recorded. If startup
  // had already succeeded, finishStartup does nothing.
  finishStartup(failure_ ? failure_ : std::make_exception_ptr(CancellationError()));
  co_return true;
}

}  // namespace tesk
