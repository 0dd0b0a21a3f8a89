/*
 * Runs an SSTPBootstrap over a transport on one executor. `run` reads each event, feeds it to the
 * machine, and carries out the returned actions in order: writes, PPP frames or startPPP for the
 * callback. Only then does it report a bytes chunk as consumed. A watchdog task enforces the
 * set-up deadlines through numbered tokens. `cancelHere` is the single teardown path: it sets
 * `stopped_`, drops the deadline, and stops the machine and the transport. Each public call holds
 * `shared_from_this` and does its work on the executor through `onExecutor`.
 */
#include "TeskCore/sstp/SSTPBootstrapConnection.hpp"

#include "TeskCore/sstp/SSTPSessionError.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

namespace {

// Values in seconds, passed to `clock->sleep` and to the transport's handshake limit.
constexpr double kConnectDeadline = 60;
constexpr double kPPPDeadline = 120;
constexpr double kHandshakeTimeout = 20;

}  // namespace

std::shared_ptr<SSTPBootstrapConnection> SSTPBootstrapConnection::make(
    Executor executor, Executor io, const std::string& host, std::uint16_t port,
    std::optional<std::string> connectAddress, Clock& clock, SSTPTLSTransport::Options options) {
  // The machine is built first, so an invalid host throws before any transport exists.
  SSTPBootstrap machine(host, port);
  auto transport = std::make_shared<SSTPTLSTransport>(std::move(io), host, port, kHandshakeTimeout,
                                                      std::move(connectAddress), true, clock,
                                                      std::move(options));
  return make(std::move(executor), std::move(transport), std::move(machine), clock);
}

std::shared_ptr<SSTPBootstrapConnection> SSTPBootstrapConnection::make(
    Executor executor, std::shared_ptr<SSTPTransport> transport, SSTPBootstrap machine,
    Clock& clock) {
  return std::shared_ptr<SSTPBootstrapConnection>(new SSTPBootstrapConnection(
      std::move(executor), std::move(transport), std::move(machine), clock));
}

SSTPBootstrapConnection::SSTPBootstrapConnection(Executor executor,
                                                 std::shared_ptr<SSTPTransport> transport,
                                                 SSTPBootstrap machine, Clock& clock)
    : executor_(std::move(executor)),
      transport_(std::move(transport)),
      machine_(std::move(machine)),
      clock_(clock) {}

Async<void> SSTPBootstrapConnection::run(OnEvent onEvent) {
  auto self = shared_from_this();
  // The callback is held in this frame because `runHere` only takes a reference to it.
  const OnEvent held = std::move(onEvent);
  co_await onExecutor(executor_, runHere(held));
}

Async<void> SSTPBootstrapConnection::runHere(const OnEvent& onEvent) {
  // `started_` makes a second run fail; `stopped_` rejects a run after cancel.
  if (started_ || stopped_) throw SSTPSessionError(SSTPSessionError::closed);
  started_ = true;
  arm(kConnectDeadline);
  auto stream = transport_->events();

  std::exception_ptr failure;
  // Every exit from this loop sets `failure`, so `run` never returns normally.
  while (!failure) {
    std::optional<SSTPTLSEvent> event;
    try {
      event = co_await stream->next();
      // An ended event stream counts as the server closing.
      if (!event) throw SSTPSessionError(SSTPSessionError::peerClosed);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
    // Checked after the wait, because cancellation may have arrived while `next()` was suspended.
    if (co_await isCancelled()) {
      failure = std::make_exception_ptr(CancellationError());
      break;
    }
    std::vector<SSTPBootstrapAction> actions;
    try {
      actions = machine_.receive(*event);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
    for (auto& action : actions) {
      try {
        // A callback or send may have cancelled the connection; any remaining actions of the chunk
        // then fail with closed.
        if (stopped_) throw SSTPSessionError(SSTPSessionError::closed);
        switch (action.kind) {
          case SSTPBootstrapAction::Kind::send:
            co_await transport_->send(std::move(action.data));
            break;
          case SSTPBootstrapAction::Kind::ppp: {
            // Named: g++ 12 mishandles a braced temporary inside co_await.
            Event event{Event::Kind::ppp, std::move(action.data)};
            co_await onEvent(std::move(event));
            break;
          }
          case SSTPBootstrapAction::Kind::startPPP: {
            // The new deadline replaces the 60 s one, so the 120 s count starts at the Call
            // Connect Acknowledge.
            arm(kPPPDeadline);
            Event event{Event::Kind::startPPP, {}};
            co_await onEvent(std::move(event));
            break;
          }
        }
      } catch (...) {
        failure = std::current_exception();
        break;
      }
    }
    if (failure) break;
    // The chunk counts as consumed only after all its actions finished, so the next read waits for
    // them. Ready events carry no chunk to consume.
    if (event->kind == SSTPTLSEvent::Kind::bytes) transport_->consumedBytes();
  }
  // A deadline that fired made the transport fail through `cancelHere`. That error is replaced
  // with timeout, so the caller sees the cause.
  if (deadlineExpired_)
    failure = std::make_exception_ptr(SSTPSessionError(SSTPSessionError::timeout));
  cancelHere();
  std::rethrow_exception(failure);
}

void SSTPBootstrapConnection::arm(double seconds) {
  watchdog_.cancel();
  // Tokens count up from 1, and each arm makes the previous token stale. For example, arm(60) gets
  // token 1 and arm(120) gets token 2; if the first sleep still finishes, `expire(1)` returns
  // because the active token is 2.
  const std::uint64_t token = nextDeadline_++;
  activeDeadline_ = token;
  // Held weakly, so a pending watchdog does not keep the connection alive.
  std::weak_ptr<SSTPBootstrapConnection> weak = shared_from_this();
  Clock* clock = &clock_;
  watchdog_ = spawn(executor_, [weak, clock, seconds, token]() -> Async<void> {
    co_await clock->sleep(seconds);
    if (auto self = weak.lock()) self->expire(token);
  });
}

void SSTPBootstrapConnection::expire(std::uint64_t token) {
  // A reset deadline, after activation or cancel, makes every watchdog a no-op.
  if (!activeDeadline_ || *activeDeadline_ != token) return;
  // After a cancel, a late expiry does not turn the ending into a timeout.
  if (!stopped_) {
    deadlineExpired_ = true;
    cancelHere();
  }
}

Async<void> SSTPBootstrapConnection::write(sstp::Bytes bytes) {
  // The failure is kept and rethrown outside the handler: g++ 12 leaks a coroutine frame that
  // rethrows from inside a catch block.
  std::exception_ptr failure;
  try {
    co_await transport_->send(std::move(bytes));
  } catch (...) {
    failure = std::current_exception();
  }
  // Any write failure tears down the whole connection, not just this call.
  if (failure) {
    cancelHere();
    std::rethrow_exception(failure);
  }
}

// The public calls keep the connection and their arguments alive in their own frame and run the
// work on the connection's executor. The work coroutines take references only: g++ 12 does not
// destroy by-value parameters of a coroutine that ends with an exception.
Async<void> SSTPBootstrapConnection::sendPPP(sstp::Bytes frame) {
  auto self = shared_from_this();
  sstp::Bytes held = std::move(frame);
  co_await onExecutor(executor_, sendHere(held));
}

Async<void> SSTPBootstrapConnection::sendHere(const sstp::Bytes& frame) {
  // An encapsulation failure is thrown before `write`, so it does not cancel the connection.
  auto bytes = machine_.encapsulatePPP(frame);
  co_await write(std::move(bytes));
}

Async<void> SSTPBootstrapConnection::authenticationCompleted(const SSTPAuthenticatedKeys& keys) {
  auto self = shared_from_this();
  // The keys are held in this frame because `authenticateHere` takes them by reference.
  const SSTPAuthenticatedKeys held = keys;
  co_await onExecutor(executor_, authenticateHere(held));
}

Async<void> SSTPBootstrapConnection::authenticateHere(const SSTPAuthenticatedKeys& keys) {
  sstp::Bytes bytes;
  std::exception_ptr failure;
  try {
    bytes = machine_.authenticationCompleted(keys);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The machine already stopped itself; `cancelHere` also closes the transport and the watchdog.
    cancelHere();
    std::rethrow_exception(failure);
  }
  co_await write(std::move(bytes));
}

Async<void> SSTPBootstrapConnection::activateDataPath() {
  auto self = shared_from_this();
  co_await onExecutor(executor_, activateHere());
}

Async<void> SSTPBootstrapConnection::activateHere() {
  if (stopped_ || !machine_.bindingWasSent())
    throw SSTPSessionError(SSTPSessionError::unexpectedMessage);
  // Once the deadline is cleared, a watchdog still waking up finds no token and does nothing.
  activeDeadline_.reset();
  watchdog_.cancel();
  watchdog_ = {};
  co_return;
}

void SSTPBootstrapConnection::cancel() {
  // There is no hop to the executor here, so the caller must already be on it.
  cancelHere();
}

void SSTPBootstrapConnection::cancelHere() {
  stopped_ = true;
  activeDeadline_.reset();
  watchdog_.cancel();
  watchdog_ = {};
  machine_.stop();
  transport_->cancel();
}

}  // namespace tesk
