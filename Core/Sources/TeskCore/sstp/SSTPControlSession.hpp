// Connects the PPP flow to the bootstrap connection: feeds it the connection's events, carries
// out its actions, and fetches the PPP credentials only when the server's challenge arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TeskCore/sstp/SSTPBootstrapConnection.hpp"
#include "TeskCore/sstp/SSTPPPPFlow.hpp"
#include "TeskCore/sstp/SSTPRuntimeSession.hpp"

namespace tesk {

// A serialised object on the executor it is given (shared with its connection): every call,
// from any executor, does its work there. Every wait
// (credentials, callbacks, connection) lets other calls in, so `stopped` and the task's
// cancellation are checked again after each. A session runs once.
class SSTPControlSession final : public SSTPRuntimeSession,
                                 public std::enable_shared_from_this<SSTPControlSession> {
 public:
  // A TLS session to `host`:`port` (TCP to `connectAddress` when given).
  static std::shared_ptr<SSTPControlSession> make(Executor executor, Executor io,
                                                  const std::string& host, std::uint16_t port,
                                                  std::optional<std::string> connectAddress,
                                                  Clock& clock,
                                                  SSTPTLSTransport::Options options = {});
  // Over a given connection and flow (tests).
  static std::shared_ptr<SSTPControlSession> make(
      std::shared_ptr<SSTPBootstrapConnection> connection, SSTPPPPFlow flow);

  Async<int> negotiatedMTU() override;
  // Fails with SSTPSessionError(closed) when run before or after cancel(); peerClosed when the
  // server terminated the link; otherwise with the first failure of the connection, the flow,
  // the provider or a callback. Every failure stops the flow and cancels the connection.
  Async<void> run(CredentialsProvider credentials, OnConfiguration onConfiguration,
                  OnIPv4 onIPv4) override;
  Async<void> cancel() override;
  // Only once configured; else SSTPSessionError(unexpectedMessage).
  Async<void> activateDataPath() override;
  // closed after the end; a failure stops the session.
  Async<void> sendIPv4(sstp::Bytes packet) override;

  SSTPPPPFlow::Phase phase() const { return flow_.phase(); }

 private:
  SSTPControlSession(std::shared_ptr<SSTPBootstrapConnection> connection, SSTPPPPFlow flow);
  Async<void> runHere(const CredentialsProvider& credentials,
                      const OnConfiguration& onConfiguration, const OnIPv4& onIPv4);
  Async<void> handle(const SSTPBootstrapConnection::Event& event,
                     const CredentialsProvider& credentials, const OnConfiguration& onConfiguration,
                     const OnIPv4& onIPv4);
  Async<void> execute(std::vector<SSTPPPPAction>& actions, const OnConfiguration& onConfiguration,
                      const OnIPv4& onIPv4);
  Async<void> sendHere(const sstp::Bytes& packet);
  Async<void> activateHere();
  Async<int> peerMRUHere();
  Async<void> endHere();
  void end();

  Executor executor_;
  std::shared_ptr<SSTPBootstrapConnection> connection_;
  SSTPPPPFlow flow_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace tesk
