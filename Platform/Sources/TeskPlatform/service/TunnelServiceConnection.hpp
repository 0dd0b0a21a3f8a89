// The application's connection to the tunnel service: requests, replies and status events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "TeskPlatform/service/TunnelServiceMessages.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/Published.hpp"

namespace tesk::platform {

// The connection could not be made or used. Not a refusal by the service: those arrive as the
// PlatformError of an "error" reply.
class TunnelServiceError : public std::runtime_error {
 public:
  enum class Kind {
    connectFailed,    // no service at the path, or the socket was refused
    closed,           // the connection is closed (by either side) or broke a frame
    protocol,         // the service sent something this client does not understand
    version,          // the service speaks another protocol version
    tooManyRequests,  // already maxPendingRequests requests wait for their replies
  };
  TunnelServiceError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  TunnelServiceError(Kind kind, const std::string& what, std::error_code connectError)
      : std::runtime_error(what), kind_(kind), connectError_(connectError) {}
  Kind kind() const noexcept { return kind_; }
  // For connectFailed: what the socket's connect returned. For closed: timed_out when the service
  // took the connection but did not say hello within its time.
  const std::error_code& connectError() const noexcept { return connectError_; }

 private:
  Kind kind_;
  std::error_code connectError_;
};

// One connection. Confined to the serial executor it was opened on: call it only there, and the
// status handlers run there. Replies are matched to requests by id, so requests may overlap (at
// most maxPendingRequests at a time). A wait for a reply ends when the reply arrives, when the
// connection closes, or after the reply time-out, which closes the connection (a service that
// stopped answering is treated as gone); it is not ended by the caller's cancellation.
// Destroying the last handle closes the socket; the service keeps the tunnel running.
class TunnelServiceConnection {
 public:
  // The service answers every request from its own state without waiting for a tunnel (a start
  // once accepted, a stop at once); only provider messages wait for the provider, and their
  // callers give up sooner (a traffic query after 1.5 s). So a reply later than the hello's own
  // allowance of 5 s means a service that no longer answers.
  static constexpr std::chrono::milliseconds defaultReplyTimeout{
      static_cast<long long>(tunnelservice::helloTimeoutSeconds * 1000)};

  // Connects to the socket at `socketPath`, sends hello with `capabilities` and waits at most 5 s
  // for the service's hello. Throws TunnelServiceError (connectFailed, closed, protocol,
  // version; closed with timed_out when the hello did not come in time), or the PlatformError of
  // the service's refusal to serve anyone now (with "refusals" among `capabilities`). Each later
  // request waits at most `replyTimeout` for its reply. A full listen backlog is waited out for up
  // to `roomWait` (a blocking connect on a thread of its own, so the kernel lets it in in turn as
  // the service takes connections); with none it fails the connect at once.
  static Async<std::shared_ptr<TunnelServiceConnection>> open(
      Executor executor, std::string socketPath,
      std::vector<std::string> capabilities = tunnelservice::allCapabilities(),
      std::chrono::milliseconds replyTimeout = defaultReplyTimeout,
      std::chrono::milliseconds roomWait = std::chrono::milliseconds(0));

  ~TunnelServiceConnection();
  TunnelServiceConnection(const TunnelServiceConnection&) = delete;
  TunnelServiceConnection& operator=(const TunnelServiceConnection&) = delete;

  const ServiceHello& serviceHello() const;
  bool isOpen() const;
  // Closes the socket; waiting requests fail with TunnelServiceError(closed).
  void close();

  // Sends one request and returns its reply. An "error" reply is thrown as its PlatformError; no
  // reply within the reply time-out closes the connection and throws TunnelServiceError(closed),
  // as every other waiting request then does.
  Async<ServiceReply> send(ServiceRequest request);

  // The catalogue's requests, typed. Each throws what send() throws, and
  // TunnelServiceError(protocol) for a reply of the wrong type.
  Async<std::vector<ConfigurationEntry>> listConfigurations();
  Async<TunnelConfiguration> saveConfiguration(TunnelConfiguration configuration);
  Async<void> removeConfiguration(std::string configurationID);
  Async<void> start(std::string configurationID, TunnelStartOptions options);
  Async<void> stop(std::string configurationID);
  Async<std::int64_t> status(std::string configurationID);
  Async<std::optional<PlatformError>> lastDisconnectError(std::string configurationID);
  Async<std::optional<std::string>> providerMessage(std::string configurationID, std::string data);

  // Called with every status event, on the executor, while the subscription lives.
  [[nodiscard]] Subscription onStatusChanged(std::function<void(const StatusChangedEvent&)> fn);
  // Called once when the connection closes (not when close() is called by this side).
  [[nodiscard]] Subscription onClosed(std::function<void()> fn);

  struct State;

 private:
  explicit TunnelServiceConnection(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tesk::platform
