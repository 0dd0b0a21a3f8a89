// Owns one SSTP session's transport and bootstrap machine: runs the receive loop, performs the
// machine's actions and keeps the set-up deadlines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TeskCore/sstp/SSTPBootstrap.hpp"
#include "TeskCore/sstp/SSTPTLSTransport.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

// A serialised object: its state lives on the executor it is given, and calls from elsewhere
// hop onto it. run() suspends while it waits for the transport, a write or the callback; the
// control session's calls (sendPPP, authenticationCompleted, activateDataPath, cancel) run in
// between, which is how a reply is sent from inside the callback. Deadlines: 60 s from run() to
// the Call Connect Acknowledge, then 120 s to activateDataPath(), measured on `clock`.
class SSTPBootstrapConnection : public std::enable_shared_from_this<SSTPBootstrapConnection> {
 public:
  struct Event {
    enum class Kind { ppp, startPPP };
    Kind kind = Kind::ppp;
    sstp::Bytes frame;  // ppp: one received PPP frame, never empty
  };
  using OnEvent = std::function<Async<void>(Event)>;

  // Over a TLS transport to `host` (or `connectAddress`) with a 20-second handshake limit and
  // consumer-driven reads. Throws the machine's or the transport's construction error.
  static std::shared_ptr<SSTPBootstrapConnection> make(Executor executor, Executor io,
                                                       const std::string& host, std::uint16_t port,
                                                       std::optional<std::string> connectAddress,
                                                       Clock& clock,
                                                       SSTPTLSTransport::Options options = {});
  // Over any transport (tests script one).
  static std::shared_ptr<SSTPBootstrapConnection> make(Executor executor,
                                                       std::shared_ptr<SSTPTransport> transport,
                                                       SSTPBootstrap machine, Clock& clock);

  // Runs until the session ends and always ends with the error that ended it:
  // SSTPSessionError(timeout) when a deadline cancelled it, peerClosed when the server closed,
  // closed when called twice or after cancel(); otherwise the first failure of the transport,
  // the machine or `onEvent`. The transport's next read starts only after every action of a
  // chunk, callbacks included, is done.
  Async<void> run(OnEvent onEvent);
  // Sends one PPP frame; outside PPP or empty: unexpectedMessage. A failed write cancels.
  Async<void> sendPPP(sstp::Bytes frame);
  // Sends Call Connected for `keys`; any failure cancels the connection.
  Async<void> authenticationCompleted(const SSTPAuthenticatedKeys& keys);
  // Ends the deadline once Call Connected went out; before that unexpectedMessage.
  Async<void> activateDataPath();
  // Stops everything at once; harmless when repeated. Call it on the connection's executor.
  void cancel();

  Executor executor() const { return executor_; }

 private:
  SSTPBootstrapConnection(Executor executor, std::shared_ptr<SSTPTransport> transport,
                          SSTPBootstrap machine, Clock& clock);
  Async<void> runHere(const OnEvent& onEvent);
  Async<void> sendHere(const sstp::Bytes& frame);
  Async<void> authenticateHere(const SSTPAuthenticatedKeys& keys);
  Async<void> activateHere();
  void cancelHere();
  void arm(double seconds);
  void expire(std::uint64_t token);
  Async<void> write(sstp::Bytes bytes);

  Executor executor_;
  std::shared_ptr<SSTPTransport> transport_;
  SSTPBootstrap machine_;
  Clock& clock_;
  bool started_ = false;
  bool stopped_ = false;
  bool deadlineExpired_ = false;
  std::optional<std::uint64_t> activeDeadline_;
  std::uint64_t nextDeadline_ = 1;
  TaskHandle<void> watchdog_;
};

// Runs `body` on `executor`: inline when the caller is already there, else as a task there that
// the caller awaits (its cancellation is passed on).
template <class T>
Async<T> onExecutor(Executor executor, Async<T> body) {
  auto current = co_await asio::this_coro::executor;
  if (current == executor) co_return co_await std::move(body);
  co_return co_await asio::co_spawn(executor, std::move(body), asio::use_awaitable);
}

}  // namespace tesk
