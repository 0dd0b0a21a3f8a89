// The application's one lazy connection to the tunnel service, with the statuses it reported.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TeskPlatform/service/TunnelServiceConnection.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Published.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk::platform {

// Confined to its executor. Opens the connection on first use and again after it closed, so a
// restarted service is found without anyone asking: reading a status while the service cannot
// be reached starts a new attempt (at most one per `retrySeconds`). Statuses come from the
// configuration list taken on every (re)connection and from the service's status events; while
// there is no connection every status reads vpnstatus::unreachable. Whoever watches is told of
// every such change as it happens (onStatusChange), so nobody needs to poll a reachable service.
//
// A full listen backlog (another client connecting in a loop) is waited out in the kernel, in
// turn with the other connects that wait, for the rest of the hello's own allowance
// (`connectRetrySeconds`) from the first try. A connect the service turns away otherwise for a
// moment (nobody listening while it restarts) is tried again after a short pause, doubling
// from `connectPauseSeconds` up to `connectPauseLimitSeconds`, within the same allowance; any
// other failure ends the attempt at once.
class TunnelServiceLink : public std::enable_shared_from_this<TunnelServiceLink> {
 public:
  static constexpr double retrySeconds = 0.5;
  static constexpr double connectPauseSeconds = 0.01;
  static constexpr double connectPauseLimitSeconds = 0.25;
  static constexpr double connectRetrySeconds = tunnelservice::helloTimeoutSeconds;

  // `clock` outlives the link.
  static std::shared_ptr<TunnelServiceLink> make(Executor executor, std::string socketPath,
                                                 Clock& clock);

  const Executor& executor() const { return executor_; }
  // True when the service's socket exists: something is installed.
  bool installed() const;
  bool connected() const { return connection_ && connection_->isOpen(); }

  // The open connection, opened now when there is none. Throws PlatformError (domain
  // "NSPOSIXErrorDomain") when the service cannot be reached or the connection breaks.
  Async<std::shared_ptr<TunnelServiceConnection>> connection();

  // The newest status of a configuration: unreachable without a connection, 0 for one the
  // service does not know.
  long long status(const std::string& configurationID);
  void record(const std::string& configurationID, long long status);
  // Calls `onChange` after every change of the statuses above (an event, a list taken on a new
  // connection, a lost connection, a recorded reply), on the executor, while the subscription
  // lives.
  [[nodiscard]] Subscription onStatusChange(std::function<void()> onChange);
  std::size_t statusWatchers() const { return changes_.subscriberCount(); }
  // Forgets a connection found broken; the next use opens a new one.
  void reset() { lost(); }
  void forget(const std::string& configurationID);

  // The longest wait for room in a full backlog, in real time (the allowance; tests lower it).
  void setRoomWaitLimit(double seconds) { roomWaitSeconds_ = seconds; }

  // A broken connection as the PlatformError callers see (domain "NSPOSIXErrorDomain").
  static PlatformError mapped(const TunnelServiceError& error);

 private:
  TunnelServiceLink(Executor executor, std::string socketPath, Clock& clock);
  Async<void> open();
  // One connection, with the retries above.
  Async<std::shared_ptr<TunnelServiceConnection>> connect();
  void lost();
  void changed() { changes_.set(changes_.value() + 1); }

  Executor executor_;
  std::string socketPath_;
  Clock& clock_;
  double roomWaitSeconds_ = connectRetrySeconds;
  std::shared_ptr<TunnelServiceConnection> connection_;
  std::optional<TaskHandle<void>> opening_;
  std::optional<double> lastAttempt_;
  std::map<std::string, long long> statuses_;
  Published<std::uint64_t> changes_;
  Subscription statusEvents_;
  Subscription closed_;
};

}  // namespace tesk::platform
