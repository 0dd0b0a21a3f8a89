/*
 * Runs the PPP flow over a bootstrap connection on the connection's executor. `run` gives the
 * connection a handler that sends each event to `handle`. That method starts the flow on startPPP
 * and feeds frames to `flow_.receive`. It requests credentials only for a well-formed MS-CHAPv2
 * challenge that arrives while the flow is in the challenge phase. `execute` carries out the
 * flow's actions, and the binding action drives the connection's Call Connected and then the
 * flow's follow-up actions. `end` stops the flow and cancels the connection, and every failure of
 * `run` or `sendIPv4` goes through it.
 */
#include "TeskCore/sstp/SSTPControlSession.hpp"

#include "TeskCore/sstp/MSCHAPv2Challenge.hpp"
#include "TeskCore/sstp/SSTPSessionError.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

std::shared_ptr<SSTPControlSession> SSTPControlSession::make(
    Executor executor, Executor io, const std::string& host, std::uint16_t port,
    std::optional<std::string> connectAddress, Clock& clock, SSTPTLSTransport::Options options) {
  return make(SSTPBootstrapConnection::make(std::move(executor), std::move(io), host, port,
                                            std::move(connectAddress), clock, std::move(options)),
              SSTPPPPFlow());
}

std::shared_ptr<SSTPControlSession> SSTPControlSession::make(
    std::shared_ptr<SSTPBootstrapConnection> connection, SSTPPPPFlow flow) {
  return std::shared_ptr<SSTPControlSession>(
      new SSTPControlSession(std::move(connection), std::move(flow)));
}

SSTPControlSession::SSTPControlSession(std::shared_ptr<SSTPBootstrapConnection> connection,
                                       SSTPPPPFlow flow)
    : executor_(connection->executor()),
      connection_(std::move(connection)),
      flow_(std::move(flow)) {}

Async<int> SSTPControlSession::negotiatedMTU() {
  auto self = shared_from_this();
  co_return co_await onExecutor(executor_, peerMRUHere());
}

Async<int> SSTPControlSession::peerMRUHere() {
  // The MTU reported is the flow's peer MRU.
  co_return flow_.peerMRU();
}

void SSTPControlSession::end() {
  stopped_ = true;
  flow_.stop();
  connection_->cancel();
}

Async<void> SSTPControlSession::run(CredentialsProvider credentials,
                                    OnConfiguration onConfiguration, OnIPv4 onIPv4) {
  auto self = shared_from_this();
  // The callbacks are held in this frame so `runHere` and the handler can use them by reference.
  const auto heldCredentials = std::move(credentials);
  const auto heldConfiguration = std::move(onConfiguration);
  const auto heldIPv4 = std::move(onIPv4);
  co_await onExecutor(executor_, runHere(heldCredentials, heldConfiguration, heldIPv4));
}

Async<void> SSTPControlSession::runHere(const CredentialsProvider& credentials,
                                        const OnConfiguration& onConfiguration,
                                        const OnIPv4& onIPv4) {
  if (started_ || stopped_) throw SSTPSessionError(SSTPSessionError::closed);
  started_ = true;
  // The handler does not keep the session alive; once the session is gone, an event fails with
  // closed.
  std::weak_ptr<SSTPControlSession> weak = shared_from_this();
  // The handler holds the session weakly; the callbacks live in this frame for the whole run.
  auto handler = [weak, &credentials, &onConfiguration,
                  &onIPv4](SSTPBootstrapConnection::Event event) -> Async<void> {
    auto self = weak.lock();
    if (!self) throw SSTPSessionError(SSTPSessionError::closed);
    co_await self->handle(event, credentials, onConfiguration, onIPv4);
  };
  std::exception_ptr failure;
  try {
    // The connection's run only ends by throwing, so `end()` below runs for every outcome.
    co_await connection_->run(handler);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    end();
    std::rethrow_exception(failure);
  }
}

Async<void> SSTPControlSession::handle(const SSTPBootstrapConnection::Event& event,
                                       const CredentialsProvider& credentials,
                                       const OnConfiguration& onConfiguration,
                                       const OnIPv4& onIPv4) {
  // Events can still arrive after `end`, because the connection may be mid-chunk.
  if (stopped_) throw SSTPSessionError(SSTPSessionError::closed);
  std::vector<SSTPPPPAction> actions;
  if (event.kind == SSTPBootstrapConnection::Event::Kind::startPPP) {
    actions = flow_.start();
  } else {
    bool challenge = false;
    if (flow_.phase() == SSTPPPPFlow::Phase::challenge) {
      // The frame is looked at before the flow sees it. A CHAP frame must decode as an MS-CHAPv2
      // challenge, so a malformed one throws before any credentials are fetched.
      const auto frame = SSTPPPPFrame::decode(event.frame);
      if (frame.protocolID == ppp::chap) {
        (void)MSCHAPv2Challenge::decode(PPPControlPacket::decode(frame.payload));
        challenge = true;
      }
    }
    if (challenge) {
      // Held only for this one call: the flow leaves the challenge phase with it.
      const SSTPPPCredentials held = co_await credentials();
      if (stopped_) throw SSTPSessionError(SSTPSessionError::closed);
      co_await checkCancellation();
      // The pointer is only valid for this call; the credentials die with `held` at the end of
      // this branch.
      actions = flow_.receive(event.frame, &held);
    } else {
      actions = flow_.receive(event.frame, nullptr);
    }
  }
  co_await execute(actions, onConfiguration, onIPv4);
}

Async<void> SSTPControlSession::execute(std::vector<SSTPPPPAction>& actions,
                                        const OnConfiguration& onConfiguration,
                                        const OnIPv4& onIPv4) {
  for (auto& action : actions) {
    // Every action is checked again, because the previous action suspended and may have let `end`
    // run.
    if (stopped_) throw SSTPSessionError(SSTPSessionError::closed);
    co_await checkCancellation();
    switch (action.kind) {
      case SSTPPPPAction::Kind::ipv4:
        co_await onIPv4(std::move(action.data));
        break;
      case SSTPPPPAction::Kind::send:
        co_await connection_->sendPPP(std::move(action.data));
        break;
      case SSTPPPPAction::Kind::authenticateBinding: {
        // The connection builds and writes Call Connected; `bindingSent` then yields further
        // actions, run with the same callbacks.
        co_await connection_->authenticationCompleted(*action.keys);
        if (stopped_) throw SSTPSessionError(SSTPSessionError::closed);
        auto next = flow_.bindingSent();
        co_await execute(next, onConfiguration, onIPv4);
        break;
      }
      case SSTPPPPAction::Kind::configured:
        co_await onConfiguration(*action.configuration);
        break;
      case SSTPPPPAction::Kind::closed:
        // The session ends first, and peerClosed then travels out through the handler and the
        // connection's run.
        end();
        throw SSTPSessionError(SSTPSessionError::peerClosed);
    }
  }
}

Async<void> SSTPControlSession::cancel() {
  auto self = shared_from_this();
  co_await onExecutor(executor_, endHere());
}

Async<void> SSTPControlSession::endHere() {
  end();
  co_return;
}

Async<void> SSTPControlSession::activateDataPath() {
  auto self = shared_from_this();
  co_await onExecutor(executor_, activateHere());
}

Async<void> SSTPControlSession::activateHere() {
  // Requires the configured phase; the connection then also requires that Call Connected was
  // built.
  if (stopped_ || flow_.phase() != SSTPPPPFlow::Phase::configured)
    throw SSTPSessionError(SSTPSessionError::unexpectedMessage);
  co_await connection_->activateDataPath();
}

Async<void> SSTPControlSession::sendIPv4(sstp::Bytes packet) {
  auto self = shared_from_this();
  const sstp::Bytes held = std::move(packet);
  co_await onExecutor(executor_, sendHere(held));
}

Async<void> SSTPControlSession::sendHere(const sstp::Bytes& packet) {
  if (stopped_) throw SSTPSessionError(SSTPSessionError::closed);
  std::exception_ptr failure;
  try {
    // A failed conversion or a failed send ends the whole session.
    auto frame = flow_.outboundIPv4(packet);
    co_await connection_->sendPPP(std::move(frame));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    end();
    std::rethrow_exception(failure);
  }
}

}  // namespace tesk
