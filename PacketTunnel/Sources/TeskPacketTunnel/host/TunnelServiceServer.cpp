#include "TeskPacketTunnel/host/TunnelServiceServer.hpp"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "TeskPacketTunnel/host/TunnelServiceFailure.hpp"
#include "TeskPlatform/service/TunnelServiceCodec.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

namespace ts = platform::tunnelservice;
using platform::ClientMessage;
using platform::ServiceMessage;
using platform::ServiceReply;
using platform::ServiceRequestFrame;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Processor time the calling thread (the service's loop) has used.
std::chrono::steady_clock::duration threadCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

// Starts `body` as a task; a failure that escapes it is logged as `what`'s end, so no task of the
// server ends unseen (spawn alone keeps a failure in a handle nobody reads).
void spawnWatched(const Executor& executor, Async<void> body, const char* what) {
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

}  // namespace

template <class... Parts>
void TunnelServiceServer::peerNotice(const Parts&... parts) {
  const auto now = std::chrono::steady_clock::now();
  if (lastPeerNotice_ != std::chrono::steady_clock::time_point{} &&
      now - lastPeerNotice_ < std::chrono::seconds(1)) {
    ++suppressedPeerNotices_;
    return;
  }
  lastPeerNotice_ = now;
  if (const std::size_t suppressed = std::exchange(suppressedPeerNotices_, 0)) {
    log_.notice(parts..., " (", suppressed, " similar lines left out)");
  } else {
    log_.notice(parts...);
  }
}

// One peer: its reader, its bounded send queue and its unanswered requests.
class TunnelServiceServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::weak_ptr<TunnelServiceServer> server, Socket socket, uid_t uid)
      : server_(std::move(server)), socket_(std::move(socket)), uid_(uid) {}

  void start(Executor executor) {
    executor_ = executor;
    spawnWatched(executor, readLoop(shared_from_this()), "A client connection's reader");
  }

  // Queues one message; a peer that lets the queue grow past its bound is closed.
  void send(const ServiceMessage& message) {
    if (!open_) return;
    std::string bytes = ts::frame(ts::encode(message));
    queuedBytes_ += bytes.size();
    outbox_.push_back(std::move(bytes));
    if (outbox_.size() > maxQueuedFrames || queuedBytes_ > maxQueuedBytes) {
      closeFor("its send queue overflowed");
      return;
    }
    if (!writing_) {
      writing_ = true;
      spawnWatched(executor_, writeLoop(shared_from_this()), "A client connection's writer");
    }
  }

  bool greeted() const { return greeted_; }

  void close() {
    if (!open_) return;
    open_ = false;
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    outbox_.clear();
    if (auto server = server_.lock()) server->connections_.erase(shared_from_this());
  }

  uid_t uid() const { return uid_; }

 private:
  void closeFor(const char* reason) {
    if (!open_) return;
    if (auto server = server_.lock()) {
      server->peerNotice("Closing a client connection (uid ", uid_, "): ", reason);
    }
    close();
  }

  static Async<void> writeLoop(std::shared_ptr<Connection> self) {
    try {
      while (self->open_ && !self->outbox_.empty()) {
        std::string next = std::move(self->outbox_.front());
        self->outbox_.pop_front();
        self->queuedBytes_ -= next.size();
        co_await asio::async_write(self->socket_, asio::buffer(next), asio::use_awaitable);
      }
    } catch (...) {
      self->writing_ = false;
      self->closeFor("a write failed");
      co_return;
    }
    self->writing_ = false;
  }

  static Async<void> readLoop(std::shared_ptr<Connection> self) {
    // No hello within the bound: closed.
    asio::steady_timer helloTimer(self->executor_);
    {
      auto server = self->server_.lock();
      helloTimer.expires_after(server ? server->helloTimeout_ : std::chrono::milliseconds(0));
    }
    std::weak_ptr<Connection> weak = self;
    helloTimer.async_wait([weak](std::error_code error) {
      auto connection = weak.lock();
      if (!error && connection && !connection->greeted_) {
        connection->closeFor("no hello in time");
      }
    });
    const char* breach = nullptr;
    try {
      while (self->open_) {
        std::array<std::uint8_t, ts::frameHeaderBytes> header{};
        co_await asio::async_read(self->socket_, asio::buffer(header), asio::use_awaitable);
        const std::uint32_t n = ts::frameLength(header);
        if (n == 0 || n > ts::maxStartBytes) {
          breach = "a frame of unusable length";
          break;
        }
        std::string body(n, '\0');
        co_await asio::async_read(self->socket_, asio::buffer(body), asio::use_awaitable);
        ClientMessage message;
        try {
          message = ts::decodeClientMessage(body);
        } catch (const platform::TunnelServiceProtocolError&) {
          breach = "a malformed message";
          break;
        }
        if (auto* hello = std::get_if<platform::ServiceHello>(&message)) {
          if (self->greeted_) {
            breach = "a second hello";
            break;
          }
          if (hello->version != ts::protocolVersion) {
            breach = "another protocol version";
            break;
          }
          self->greeted_ = true;
          helloTimer.cancel();
          const ServiceMessage reply =
              platform::ServiceHello{ts::protocolVersion, ts::allCapabilities()};
          self->send(reply);
          continue;
        }
        if (!self->greeted_) {
          breach = "a request before hello";
          break;
        }
        if (self->pending_ >= ts::maxPendingRequests) {
          breach = "too many unanswered requests";
          break;
        }
        ++self->pending_;
        spawnWatched(self->executor_,
                     answer(self, std::get<ServiceRequestFrame>(std::move(message))),
                     "A client request");
      }
    } catch (...) {
      // The peer went away or the socket was closed.
    }
    helloTimer.cancel();
    if (breach) {
      self->closeFor(breach);
    } else {
      self->close();
    }
  }

  static Async<void> answer(std::shared_ptr<Connection> self, ServiceRequestFrame frame) {
    auto server = self->server_.lock();
    ServiceReply reply = platform::DoneReply{};
    if (server) {
      try {
        reply = co_await server->handle(std::move(frame.request), self->uid_);
      } catch (const PlatformError& error) {
        reply = platform::ErrorReply{error};
      } catch (const std::exception& error) {
        server->log_.error("Request failed: ", error.what());
        reply = platform::ErrorReply{platformError(OVFailure(OVFailure::Kind::unavailable))};
      }
    }
    --self->pending_;
    const ServiceMessage message = platform::ServiceReplyFrame{frame.id, std::move(reply)};
    self->send(message);
  }

  std::weak_ptr<TunnelServiceServer> server_;
  Socket socket_;
  uid_t uid_;
  Executor executor_;
  bool open_ = true;
  bool greeted_ = false;
  bool writing_ = false;
  std::size_t pending_ = 0;
  std::size_t queuedBytes_ = 0;
  std::deque<std::string> outbox_;
};

// Lookup threads outlive nothing of the server's: they hand their answer to this, which posts it
// to the server's executor while the server is open.
struct TunnelServiceServer::LookupMailbox {
  std::mutex mutex;
  bool open = true;
  Executor executor;
  std::weak_ptr<TunnelServiceServer> server;

  void deliver(uid_t uid, std::optional<bool> member, std::uint64_t changesBefore) {
    std::lock_guard lock(mutex);
    if (!open) return;
    asio::post(executor, [server = server, uid, member, changesBefore] {
      if (auto s = server.lock()) s->groupAnswered(uid, member, changesBefore);
    });
  }
  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
};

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
  server->mailbox_ = std::make_shared<LookupMailbox>();
  server->mailbox_->executor = server->executor_;
  server->mailbox_->server = weak;
  server->statusSubscription_ =
      host->onStatusChanged([weak](const std::string& id, std::int64_t status) {
        if (auto s = weak.lock()) s->broadcast(id, status);
      });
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
  if (mailbox_) mailbox_->close();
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
  if (mailbox_) mailbox_->close();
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

void TunnelServiceServer::askGroupDatabase(int fd, uid_t uid) {
  if (const auto under = groupLookups_.find(uid); under != groupLookups_.end()) {
    if (under->second.overdue) return refuse(fd, uid, "the group database did not answer in time");
    if (waitingForLookups_ >= maxWaitingForLookups) {
      return refuse(fd, uid, "too many connections wait for the group database");
    }
    under->second.waiting.push_back(fd);
    ++waitingForLookups_;
    return;
  }
  if (groupLookups_.size() >= maxGroupLookups || waitingForLookups_ >= maxWaitingForLookups) {
    return refuse(fd, uid, "too many group lookups under way");
  }
  GroupLookup& lookup = groupLookups_[uid];
  lookup.waiting.push_back(fd);
  ++waitingForLookups_;
  if (!startGroupLookup(uid, lookup)) {
    groupLookups_.erase(uid);
    --waitingForLookups_;
    return refuse(fd, uid, "no thread could be started for its group lookup");
  }
  lookup.limit = std::make_shared<asio::steady_timer>(executor_, groupLookupLimit);
  lookup.limit->async_wait([weak = weak_from_this(), uid](std::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->groupLookupOverdue(uid);
  });
}

bool TunnelServiceServer::startGroupLookup(uid_t uid, GroupLookup& lookup) {
  lookup.changesBefore = admitted_.changes();
  // A thread of its own: the name service may block for as long as its sources take, and
  // nothing can interrupt it there.
  try {
    startThread_([mailbox = mailbox_, isMember = admitted_.lookup(), uid, group = allowedGroup_,
                  changesBefore = lookup.changesBefore] {
      std::optional<bool> member;
      try {
        member = isMember(uid, group);
      } catch (...) {
        member.reset();
      }
      mailbox->deliver(uid, member, changesBefore);
    });
    return true;
  } catch (const std::exception& error) {
    // Out of threads (the unit's TasksMax, a machine out of processes or memory): this peer is
    // refused and the next one gets its own try. Limited as the other lines about peers are: a
    // peer that connects in a loop meanwhile would fill the journal.
    peerNotice("Could not start a group lookup (uid ", uid, "): ", error.what());
    return false;
  }
}

void TunnelServiceServer::groupAnswered(uid_t uid, std::optional<bool> member,
                                        std::uint64_t changesBefore) {
  if (closed_) return;
  if (member) admitted_.keep(uid, *member, changesBefore);
  const auto found = groupLookups_.find(uid);
  if (found == groupLookups_.end()) return;
  bool admit = member.value_or(false);
  const char* refusal = member ? "outside the allowed group" : "the group database could not say";
  if (admit && changesBefore != admitted_.changes() && !found->second.overdue) {
    // The yes may be older than a change of the database seen meanwhile (the member removed
    // from the group): the connections waiting for it are decided by a new lookup, within the
    // first one's limit.
    if (startGroupLookup(uid, found->second)) return;
    admit = false;
    refusal = "no thread could be started for its group lookup";
  }
  GroupLookup lookup = std::move(found->second);
  groupLookups_.erase(found);
  if (lookup.limit) lookup.limit->cancel();
  waitingForLookups_ -= lookup.waiting.size();
  for (const int fd : lookup.waiting) {
    if (admit) {
      serve(fd, uid);
    } else {
      refuse(fd, uid, refusal);
    }
  }
}

void TunnelServiceServer::groupLookupOverdue(uid_t uid) {
  const auto found = groupLookups_.find(uid);
  if (found == groupLookups_.end() || closed_) return;
  found->second.overdue = true;
  const std::vector<int> waiting = std::exchange(found->second.waiting, {});
  waitingForLookups_ -= waiting.size();
  for (const int fd : waiting) refuse(fd, uid, "the group database did not answer in time");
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
