#include "TeskPacketTunnel/host/TunnelServiceServer.hpp"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "TeskPacketTunnel/host/TunnelServiceFailure.hpp"
#include "TeskPacketTunnel/host/TunnelServiceServerConnection.hpp"
#include "TeskPlatform/service/TunnelServiceCodec.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

namespace ts = platform::tunnelservice;
using platform::ServiceMessage;
using platform::ServiceReply;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Processor time the calling thread (the service's loop) has used.
std::chrono::steady_clock::duration threadCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace

void TunnelServiceServer::spawnWatched(const Executor& executor, Async<void> body,
                                       const char* what) {
  spawn(executor, [](Async<void> body, const char* what) -> Async<void> {
    try {
      co_await std::move(body);
    } catch (const std::exception& error) {
      Log("TeskVPN", "tunnel-lifecycle").error(what, " ended by a failure: ", error.what());
    } catch (...) {
      Log("TeskVPN", "tunnel-lifecycle").error(what, " ended by a failure");
    }
  }(std::move(body), what));
}

std::shared_ptr<TunnelServiceServer> TunnelServiceServer::make(Executor executor, Acceptor acceptor,
                                                               std::shared_ptr<TunnelHost> host,
                                                               gid_t allowedGroup,
                                                               std::filesystem::path stateFolder) {
  auto server = std::shared_ptr<TunnelServiceServer>(
      new TunnelServiceServer(std::move(executor), std::move(acceptor), host, allowedGroup));
  // The group database alone says who is admitted now; a record kept beside it would outlive
  // the memberships it copied.
  if (!platform::ServiceAdmissionList::removeLeftover(stateFolder)) {
    const int error = errno;
    server->log_.error("Could not remove ",
                       (stateFolder / platform::ServiceAdmissionList::fileName).string(), ": ",
                       std::strerror(error));
  }
  std::weak_ptr<TunnelServiceServer> weak = server;
  server->openLookupMailbox();
  if (host) {
    server->statusSubscription_ =
        host->onStatusChanged([weak](const std::string& id, std::int64_t status) {
          if (auto s = weak.lock()) s->broadcast(id, status);
        });
  }
  return server;
}

TunnelServiceServer::TunnelServiceServer(Executor executor, Acceptor acceptor,
                                         std::shared_ptr<TunnelHost> host, gid_t allowedGroup)
    : executor_(std::move(executor)),
      acceptor_(std::move(acceptor)),
      host_(std::move(host)),
      allowedGroup_(allowedGroup),
      log_("TeskVPN", "tunnel-lifecycle"),
      admitted_(allowedGroup),
      acceptPause_(executor_) {}

TunnelServiceServer::~TunnelServiceServer() {
  closeLookupMailbox();
  for (auto& [uid, lookup] : groupLookups_) {
    for (const int fd : lookup.waiting) ::close(fd);
  }
}

void TunnelServiceServer::start() {
  spawnWatched(executor_, acceptLoop(), "Accepting clients");
}

void TunnelServiceServer::setAcceptRetryPause(std::chrono::milliseconds pause) {
  acceptRetryPause_ = pause;
  acceptPause_.cancel();
}

void TunnelServiceServer::setGroupDatabase(platform::ServiceAdmissionList::Database database) {
  admitted_ = platform::ServiceAdmissionList(allowedGroup_, std::move(database));
}

std::chrono::steady_clock::duration TunnelServiceServer::churnPauseAfter(
    std::chrono::steady_clock::duration spent, std::chrono::milliseconds least) {
  return std::clamp<std::chrono::steady_clock::duration>(spent * churnPauseRatio, least,
                                                         std::max(least, churnPauseCap));
}

void TunnelServiceServer::setChurnPause(std::chrono::milliseconds pause) {
  churnPause_ = pause;
  acceptPause_.cancel();
}

void TunnelServiceServer::close() {
  closed_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  acceptPause_.cancel();
  auto all = connections_;
  for (const auto& connection : all) connection->close();
  closeLookupMailbox();
  for (auto& [uid, lookup] : groupLookups_) {
    if (lookup.limit) lookup.limit->cancel();
    for (const int fd : lookup.waiting) ::close(fd);
  }
  groupLookups_.clear();
  waitingForLookups_ = 0;
}

std::size_t TunnelServiceServer::connectionCount() const {
  return connections_.size();
}

TunnelServiceServer::Peer TunnelServiceServer::checkPeer(int fd, uid_t& uid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return Peer::refused;
  uid = credentials.uid;
  if (credentials.uid == 0 || credentials.gid == allowedGroup_) return Peer::allowed;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      if (std::find(groups.begin(), groups.end(), allowedGroup_) != groups.end()) {
        return Peer::allowed;
      }
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  if (uid == static_cast<uid_t>(-1)) return Peer::refused;
  if (const auto member = admitted_.kept(uid)) return *member ? Peer::allowed : Peer::refused;
  return Peer::unknown;
}

std::size_t TunnelServiceServer::connectionsOf(uid_t uid) const {
  return static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(),
                    [uid](const std::shared_ptr<Connection>& c) { return c->uid() == uid; }));
}

Async<void> TunnelServiceServer::acceptLoop() {
  auto self = shared_from_this();
  // Connections are taken straight from the backlog with accept4: an asio socket for each, then
  // closed unread, would cost a refused one registrations with the reactor besides.
  std::error_code failure;
  acceptor_.native_non_blocking(true, failure);
  while (!closed_ && !failure) {
    co_await acceptor_.async_wait(Acceptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, failure));
    if (closed_ || failure == asio::error::operation_aborted) break;
    if (!failure && beforeAccepting_ && !beforeAccepting_()) break;
    const std::size_t refusedBefore = refusedConnections_;
    const auto batchBegan = threadCpuTime();
    if (!failure) {
      try {
        failure = acceptWaiting();
      } catch (const std::exception& error) {
        // A peer's admission failed past its own handling (out of memory, say): logged, and
        // accepting goes on after the pause of a failed accept.
        log_.error("Taking a client failed: ", error.what());
        failure = std::make_error_code(std::errc::resource_unavailable_try_again);
      }
    }
    if (!failure) {
      // Many refusals in one batch: a peer connects and closes in a loop, as fast as the backlog
      // lets it. A pause of several times the batch's own work before the next bounds the
      // service's share of a core whatever a refusal costs; the churner's connections then wait
      // in the backlog, and a connect that waits for room in the kernel (as the application's
      // does) is let in in turn with the churner's, so another member is still taken within the
      // backlog's length in batches.
      if (refusedConnections_ - refusedBefore >= churnRefusals) {
        // The batch's own work is the loop thread's processor time: its wall time on a loaded
        // machine counts the other processes' turns too and would lengthen the pause for them.
        const auto spent = threadCpuTime() - batchBegan;
        acceptPause_.expires_after(churnPauseAfter(spent, churnPause_));
        std::error_code waited;
        co_await acceptPause_.async_wait(asio::redirect_error(asio::use_awaitable, waited));
      }
      continue;
    }
    // Out of descriptors (EMFILE, ENFILE) the waiting connection stays queued and the next
    // accept fails at once: pause instead of spinning, with one line per pause.
    ++acceptFailures_;
    log_.error("Accept failed (errno ", failure.value(), "); retrying in ",
               acceptRetryPause_.count(), " ms");
    acceptPause_.expires_after(acceptRetryPause_);
    std::error_code waited;
    co_await acceptPause_.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    failure.clear();
  }
  if (failure && failure != asio::error::operation_aborted && !closed_) {
    log_.error("Accepting stopped: ", failure.message());
  }
}

std::error_code TunnelServiceServer::acceptWaiting() {
  // A bounded batch, so a peer that keeps the backlog full cannot keep the executor from the
  // admitted connections; the next wait returns at once while more are queued.
  for (std::size_t taken = 0; taken < acceptBatch && !closed_; ++taken) {
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      admit(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return std::error_code(errno, std::system_category());
  }
  return {};
}

void TunnelServiceServer::admit(int fd) {
  uid_t uid = static_cast<uid_t>(-1);
  switch (checkPeer(fd, uid)) {
    case Peer::allowed:
      return serve(fd, uid);
    case Peer::refused:
      return refuse(fd, uid, "outside the allowed group");
    case Peer::unknown:
      return askGroupDatabase(fd, uid);
  }
}

void TunnelServiceServer::refuse(int fd, uid_t uid, const char* reason) {
  ::close(fd);  // unread
  ++refusedConnections_;
  peerNotice("Refused a client (uid ", uid, "): ", reason);
}

void TunnelServiceServer::serve(int fd, uid_t uid) {
  if (connections_.size() >= ts::maxConnections) return refuse(fd, uid, "too many connections");
  if (uid != 0 && connectionsOf(uid) >= maxConnectionsPerPeer) {
    return refuse(fd, uid, "too many connections of this user");
  }
  std::error_code error;
  Socket socket(executor_);
  socket.assign(asio::local::stream_protocol(), fd, error);
  if (error) {
    ::close(fd);
    log_.error("Could not take a client connection: ", error.message());
    return;
  }
  auto connection = std::make_shared<Connection>(weak_from_this(), std::move(socket), uid);
  connections_.insert(connection);
  connection->start(executor_);
}

Async<ServiceReply> TunnelServiceServer::handle(platform::ServiceRequest request, uid_t uid) {
  auto self = shared_from_this();
  auto host = host_;
  if (auto* r = std::get_if<platform::ListConfigurationsRequest>(&request)) {
    (void)r;
    co_return platform::ConfigurationsReply{host->configurations()};
  }
  if (auto* r = std::get_if<platform::SaveConfigurationRequest>(&request)) {
    const bool adding = r->configuration.id.empty() && uid != 0;
    if (adding && host->configurationsOwnedBy(uid) >= maxConfigurationsPerPeer) {
      peerNotice("Refused a configuration (uid ", uid, "): this user added enough");
      throw refusal(TunnelServiceRefusal::peerLimit);
    }
    auto saved =
        host->save(std::move(r->configuration), adding ? std::optional<uid_t>(uid) : std::nullopt);
    co_return platform::ConfigurationSavedReply{std::move(saved)};
  }
  if (auto* r = std::get_if<platform::RemoveConfigurationRequest>(&request)) {
    host->remove(r->configurationID);
    co_return platform::DoneReply{};
  }
  if (auto* r = std::get_if<platform::StartTunnelRequest>(&request)) {
    co_await host->startPrepared(r->configurationID, r->options);
    co_return platform::DoneReply{};
  }
  if (auto* r = std::get_if<platform::StopTunnelRequest>(&request)) {
    host->stop(r->configurationID);
    co_return platform::DoneReply{};
  }
  if (auto* r = std::get_if<platform::StatusRequest>(&request)) {
    co_return platform::StatusReply{host->status(r->configurationID)};
  }
  if (auto* r = std::get_if<platform::LastDisconnectErrorRequest>(&request)) {
    co_return platform::LastDisconnectErrorReply{host->lastDisconnectError(r->configurationID)};
  }
  auto& message = std::get<platform::ProviderMessageRequest>(request);
  auto data = co_await host->providerMessage(message.configurationID, std::move(message.data));
  if (data && data->size() > ts::maxProviderMessageBytes) data.reset();
  co_return platform::ProviderMessageReply{std::move(data)};
}

void TunnelServiceServer::broadcast(const std::string& configurationID, std::int64_t status) {
  const ServiceMessage event = platform::StatusChangedEvent{configurationID, status};
  auto all = connections_;
  for (const auto& connection : all) {
    if (connection->greeted()) connection->send(event);
  }
}

}  // namespace tesk
