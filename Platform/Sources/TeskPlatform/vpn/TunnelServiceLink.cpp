/*
 * Holds one shared connection to the tunnel service and a cache of configuration statuses.
 * connection() returns the live connection or waits for a single opening task. open() connects
 * with retries, subscribes to status events and to close, lists the configurations to fill the
 * cache, and only then publishes the connection. status() answers from the cache, and while
 * disconnected it starts a throttled reconnect in the background. Each cache change and each loss
 * of a published connection calls changed(), which onStatusChange subscribers hear.
 */
#include "TeskPlatform/vpn/TunnelServiceLink.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "TeskPlatform/vpn/VPNConnection.hpp"

namespace tesk::platform {

std::shared_ptr<TunnelServiceLink> TunnelServiceLink::make(Executor executor,
                                                           std::string socketPath, Clock& clock) {
  // Always created behind a shared_ptr, because its coroutines and handlers take
  // shared_from_this() or weak pointers to it.
  return std::shared_ptr<TunnelServiceLink>(
      new TunnelServiceLink(std::move(executor), std::move(socketPath), clock));
}

TunnelServiceLink::TunnelServiceLink(Executor executor, std::string socketPath, Clock& clock)
    : executor_(std::move(executor)), socketPath_(std::move(socketPath)), clock_(clock) {}

bool TunnelServiceLink::installed() const {
  std::error_code error;
  // The error_code overload does not throw, so a missing path or one that cannot be read counts as
  // not installed.
  return std::filesystem::is_socket(socketPath_, error);
}

PlatformError TunnelServiceLink::mapped(const TunnelServiceError& error) {
  switch (error.kind()) {
    case TunnelServiceError::Kind::connectFailed:
      return PlatformError("NSPOSIXErrorDomain", ECONNREFUSED);
    case TunnelServiceError::Kind::closed:
      return PlatformError("NSPOSIXErrorDomain", ECONNRESET);
    case TunnelServiceError::Kind::protocol:
    case TunnelServiceError::Kind::version:
      return PlatformError("NSPOSIXErrorDomain", EPROTO);
    case TunnelServiceError::Kind::tooManyRequests:
      return PlatformError("NSPOSIXErrorDomain", EBUSY);
  }
  // Any kind not listed in the switch maps to EIO.
  return PlatformError("NSPOSIXErrorDomain", EIO);
}

namespace {

// A connect turned away for the moment: nobody listens (ECONNREFUSED) or the listen backlog is
// full (EAGAIN; asio reports a full local backlog as ENOBUFS).
bool turnedAway(const TunnelServiceError& error) {
  if (error.kind() != TunnelServiceError::Kind::connectFailed) return false;
  const std::error_code& code = error.connectError();
  // Only system errno codes are compared; a code of any other category is never treated as turned
  // away.
  if (code.category() != asio::error::get_system_category() &&
      code.category() != std::system_category())
    return false;
  const int value = code.value();
  return value == ECONNREFUSED || value == EAGAIN || value == EWOULDBLOCK || value == ENOBUFS;
}

}  // namespace

Async<std::shared_ptr<TunnelServiceConnection>> TunnelServiceLink::connect() {
  auto self = shared_from_this();
  const double firstTry = clock_.now();
  double pause = connectPauseSeconds;
  for (;;) {
    try {
      // The wait for room in a full backlog is real time, so it is bounded by the allowance
      // left and by the cap (which tests lower).
      const double left = connectRetrySeconds - (clock_.now() - firstTry);
      const auto roomWait = std::chrono::milliseconds(
          static_cast<long long>(std::max(0.0, std::min(left, roomWaitSeconds_)) * 1000));
      co_return co_await TunnelServiceConnection::open(
          executor_, socketPath_, tunnelservice::allCapabilities(),
          TunnelServiceConnection::defaultReplyTimeout, roomWait);
    } catch (const TunnelServiceError& error) {
      // Retries only a turned-away connect, and only if the next try would start within
      // connectRetrySeconds of the first. The pause then doubles each round (p, 2p, 4p and so on)
      // up to connectPauseLimitSeconds.
      if (!turnedAway(error) || clock_.now() + pause - firstTry > connectRetrySeconds)
        throw mapped(error);
    }
    co_await clock_.sleep(pause);
    pause = std::min(pause * 2, connectPauseLimitSeconds);
  }
}

Async<void> TunnelServiceLink::open() {
  auto self = shared_from_this();
  lastAttempt_ = clock_.now();
  std::shared_ptr<TunnelServiceConnection> connection = co_await connect();
  std::weak_ptr<TunnelServiceLink> weak = self;
  // Events update the cache by configuration identifier. The handlers capture the link weakly, so
  // the connection's subscriptions do not keep the link alive.
  statusEvents_ = connection->onStatusChanged([weak](const StatusChangedEvent& event) {
    if (auto link = weak.lock()) {
      link->statuses_[event.configurationID] = event.status;
      link->changed();
    }
  });
  closed_ = connection->onClosed([weak] {
    if (auto link = weak.lock()) link->lost();
  });
  std::vector<ConfigurationEntry> entries;
  try {
    entries = co_await connection->listConfigurations();
  } catch (const TunnelServiceError& error) {
    throw mapped(error);
  }
  // The cache is cleared only after the listing succeeds, so a failed open leaves the earlier
  // statuses in place.
  statuses_.clear();
  for (const auto& entry : entries) statuses_[entry.configuration.id] = entry.status;
  // The connection is published last, so connected() stays false until the cache is filled.
  connection_ = std::move(connection);
  changed();
}

void TunnelServiceLink::lost() {
  // changed() fires only if a connection had been published; a close during open() has nothing to
  // report.
  const bool had = connection_ != nullptr;
  connection_.reset();
  statusEvents_.reset();
  closed_.reset();
  if (had) changed();
}

Async<std::shared_ptr<TunnelServiceConnection>> TunnelServiceLink::connection() {
  auto self = shared_from_this();
  if (connected()) co_return connection_;
  // Concurrent callers share one opening task. A finished task is replaced by a new one.
  if (!opening_ || opening_->done()) opening_ = spawn(executor_, open());
  // A copy, so an opening_ replaced during the wait does not change which task is joined and
  // checked.
  const auto opening = *opening_;
  co_await opening.join();
  if (connected()) co_return connection_;
  if (auto error = opening.error()) std::rethrow_exception(error);
  // The open succeeded, but the connection closed again before this caller resumed.
  throw PlatformError("NSPOSIXErrorDomain", ECONNRESET);
}

long long TunnelServiceLink::status(const std::string& configurationID) {
  if (!connected()) {
    // Reconnect in the background, so a restarted service shows up in the polls.
    const bool due = !lastAttempt_ || clock_.now() - *lastAttempt_ >= retrySeconds;
    if (due && (!opening_ || opening_->done()) && installed()) {
      lastAttempt_ = clock_.now();
      opening_ = spawn(executor_, open());
    }
    // Reports unreachable while disconnected, even after starting an attempt.
    return vpnstatus::unreachable;
  }
  const auto it = statuses_.find(configurationID);
  // An identifier the cache does not know, such as one removed or never listed, reads as invalid.
  return it == statuses_.end() ? vpnstatus::invalid : it->second;
}

void TunnelServiceLink::record(const std::string& configurationID, long long status) {
  statuses_[configurationID] = status;
  changed();
}

void TunnelServiceLink::forget(const std::string& configurationID) {
  statuses_.erase(configurationID);
  changed();
}

Subscription TunnelServiceLink::onStatusChange(std::function<void()> onChange) {
  // The subscriber's callback takes no argument, so the number the change signal passes is
  // dropped.
  return changes_.subscribe([onChange = std::move(onChange)](std::uint64_t) { onChange(); }, false);
}

}  // namespace tesk::platform
