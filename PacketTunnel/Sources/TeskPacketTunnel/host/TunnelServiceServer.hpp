// The tunnel service's socket: peer checks, framing bounds and the requests to the host.
#pragma once

#include <sys/types.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TeskPacketTunnel/host/TunnelHost.hpp"
#include "TeskPlatform/install/ServiceAdmissionList.hpp"
#include "TeskSupport/DetachedThread.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Published.hpp"

namespace tesk {

// Serves the protocol of TunnelServiceMessages.hpp on an already listening Unix socket. At
// accept, before reading a byte, the peer's credentials (SO_PEERCRED, SO_PEERGROUPS) must show
// root or the allowed group, or the group database must have the peer's account in that group
// now (ServiceAdmissionList, each uid's answer kept until the database changes, a minute at
// most); anyone else is closed and logged by uid. The database is asked on a thread of its own,
// one lookup per uid at a time (its other connections wait for that answer) and at most
// `maxGroupLookups` at once; the connections waiting for one are refused when it has not
// answered within `groupLookupLimit`, or when it failed (a failed answer is not kept), and so is
// a peer of unknown membership while the lookups or the waiting connections are at their bound,
// or when no thread can be started for its lookup (logged; the next peer gets its own try). A
// yes begun before a change of the database that was seen meanwhile decides nothing: it is
// asked again.
// A slow or failing database thus never holds the loop: the other peers are served meanwhile. A
// record of admitted uids that earlier versions left in `stateFolder` is removed by make(). Past 16
// connections, or past 4 of one uid other than root, a new one is closed at once, so one member
// of the group cannot crowd out the others (the application needs one or two); for the same
// reason a uid other than root may have added at most 4 of the stored configurations (who added
// which is kept with them in the configuration store). Lines
// logged about refused or misbehaving peers are limited to one a second, the rest counted. A
// refusal costs the service an accept, the credentials queries, a stat of each of the group
// database's files and a close; the backlog is taken in
// batches, and after a batch with many refusals (a peer that connects and closes in a loop) the
// next waits for a pause of several times that batch's work, at most `churnPauseCap`, so such a
// peer costs the service a bounded share of a core and a member's connect waits at most that
// long for the next batch. Its connections then keep the backlog full: another member's
// connect that waits for room (the kernel lets waiting connects in in turn) is still taken
// within the backlog's length in batches, one that does not wait may be refused. A failed
// accept (out of descriptors) is logged and retried after a pause. A connection that breaks the
// protocol (framing, bounds, JSON, no hello within 5 s, another version, a second hello, a 9th
// unanswered request, a send queue over its bound because the peer does not read) is closed alone;
// the tunnel and the other connections go on. Closing a connection stops nothing. A failure that
// escapes one of the server's tasks is logged; one while a peer is taken (out of memory) pauses
// accepting as a failed accept does. Confined to its executor.
class TunnelServiceServer : public std::enable_shared_from_this<TunnelServiceServer> {
 public:
  using Acceptor = asio::local::stream_protocol::acceptor;
  // Frames queued for a peer that does not read; past either bound the connection is closed.
  static constexpr std::size_t maxQueuedFrames = 256;
  static constexpr std::size_t maxQueuedBytes = 1024 * 1024;
  static constexpr std::size_t maxConnectionsPerPeer = 4;
  static constexpr std::size_t maxConfigurationsPerPeer = 4;
  // Connections taken from the backlog per readiness of the socket.
  static constexpr std::size_t acceptBatch = 256;
  // Refusals in one batch that mark a peer connecting in a loop, and the pause before the next
  // batch then: `churnPauseRatio` times the batch's own work (the loop's processor time, not
  // the wall time a loaded machine stretches), at least `churnPause` and at most
  // `churnPauseCap`.
  static constexpr std::size_t churnRefusals = 16;
  static constexpr std::chrono::milliseconds churnPause{5};
  static constexpr std::chrono::milliseconds churnPauseCap{200};
  static constexpr int churnPauseRatio = 4;
  // The pause after a batch of refusals that took `spent`, with `least` as its floor.
  static std::chrono::steady_clock::duration churnPauseAfter(
      std::chrono::steady_clock::duration spent, std::chrono::milliseconds least);

  // Group lookups under way at most, connections waiting for them at most, and how long they
  // wait.
  static constexpr std::size_t maxGroupLookups = 8;
  static constexpr std::size_t maxWaitingForLookups = 64;
  static constexpr std::chrono::milliseconds groupLookupLimit{2000};

  // `host` may be null for a server that refuses every hello (refuseEveryHello).
  static std::shared_ptr<TunnelServiceServer> make(Executor executor, Acceptor acceptor,
                                                   std::shared_ptr<TunnelHost> host,
                                                   gid_t allowedGroup,
                                                   std::filesystem::path stateFolder = {});
  ~TunnelServiceServer();

  // Begins accepting.
  void start();
  // Stops accepting and closes every connection.
  void close();
  std::size_t connectionCount() const;
  // The time a new connection has to say hello (5 s; tests shorten it).
  void setHelloTimeout(std::chrono::milliseconds timeout) { helloTimeout_ = timeout; }
  // The wait after a failed accept before the next (1 s; tests change it). Ends a pause in
  // progress: the next accept is tried at once.
  void setAcceptRetryPause(std::chrono::milliseconds pause);
  // The least pause after a batch with many refusals (churnPause; tests change it). Ends a
  // pause in progress.
  void setChurnPause(std::chrono::milliseconds pause);
  // Accepts that failed, and connections closed unread at accept, so far (for tests).
  std::size_t acceptFailures() const { return acceptFailures_; }
  std::size_t refusedConnections() const { return refusedConnections_; }
  // The group database asked about peers without the group (the system's; tests replace it).
  void setGroupDatabase(platform::ServiceAdmissionList::Database database);
  // How lookup threads are started (startDetachedThread; tests inject failures).
  void setThreadStarter(ThreadStarter starter) { startThread_ = std::move(starter); }
  std::size_t groupLookups() const { return admitted_.lookups(); }
  // From now on every hello is answered with `refusal` ("refused", to a client that asked for
  // "refusals"; any other is closed without a word), and its connection closed once that is
  // written; the host is never asked. For a service that cannot serve anyone (its network
  // state's lock cannot be taken), so that the application tells the member at once.
  void refuseEveryHello(PlatformError refusal) { helloRefusal_ = std::move(refusal); }
  // Called each time connections wait on the socket, before any of them is taken; false ends
  // accepting (the server takes no more) and leaves them waiting for the socket's next taker.
  void setBeforeAccepting(std::function<bool()> check) { beforeAccepting_ = std::move(check); }

  class Connection;

 private:
  TunnelServiceServer(Executor executor, Acceptor acceptor, std::shared_ptr<TunnelHost> host,
                      gid_t allowedGroup);
  Async<void> acceptLoop();
  // Accepts what the backlog holds, up to a batch; a failure other than an empty backlog.
  std::error_code acceptWaiting();
  // Serves the accepted `fd`, or closes it unread when its peer is refused, or has it wait for
  // the group database.
  void admit(int fd);
  enum class Peer { allowed, refused, unknown };  // unknown: the group database must say
  Peer checkPeer(int fd, uid_t& uid);
  // Serves `fd` of an allowed peer within the connection bounds.
  void serve(int fd, uid_t uid);
  void refuse(int fd, uid_t uid, const char* reason);
  // Has `fd` wait for the group database's answer about `uid`.
  void askGroupDatabase(int fd, uid_t uid);
  void groupAnswered(uid_t uid, std::optional<bool> member, std::uint64_t changesBefore);
  void groupLookupOverdue(uid_t uid);
  std::size_t connectionsOf(uid_t uid) const;
  void broadcast(const std::string& configurationID, std::int64_t status);
  // One request's reply; a refusal is thrown as its PlatformError.
  Async<platform::ServiceReply> handle(platform::ServiceRequest request, uid_t uid);
  // Logs a line about a peer unless one was logged less than a second ago; counts the rest.
  template <class... Parts>
  void peerNotice(const Parts&... parts);
  // Starts `body` as a task; a failure that escapes it is logged as `what`'s end, so no task of
  // the server ends unseen (spawn alone keeps a failure in a handle nobody reads).
  static void spawnWatched(const Executor& executor, Async<void> body, const char* what);

  Executor executor_;
  Acceptor acceptor_;
  std::shared_ptr<TunnelHost> host_;
  gid_t allowedGroup_;
  Log log_;
  std::set<std::shared_ptr<Connection>> connections_;
  Subscription statusSubscription_;
  bool closed_ = false;
  platform::ServiceAdmissionList admitted_;
  // Connections waiting for a lookup of their uid; an overdue lookup refuses new ones until it
  // answers.
  struct GroupLookup {
    std::vector<int> waiting;
    bool overdue = false;
    std::shared_ptr<asio::steady_timer> limit;
    std::uint64_t changesBefore = 0;  // the admission list's changes() when the lookup began
  };
  // Starts the lookup thread for `uid`; false, logged, when no thread could be made.
  bool startGroupLookup(uid_t uid, GroupLookup& lookup);
  std::map<uid_t, GroupLookup> groupLookups_;
  std::size_t waitingForLookups_ = 0;
  // Where lookup threads hand their answers back; closed with the server.
  struct LookupMailbox;
  std::shared_ptr<LookupMailbox> mailbox_;
  void openLookupMailbox();
  void closeLookupMailbox();
  ThreadStarter startThread_ = startDetachedThread;
  std::chrono::steady_clock::time_point lastPeerNotice_{};
  std::size_t suppressedPeerNotices_ = 0;
  std::size_t acceptFailures_ = 0;
  std::size_t refusedConnections_ = 0;
  std::chrono::milliseconds acceptRetryPause_{1000};
  std::chrono::milliseconds churnPause_{churnPause};
  asio::steady_timer acceptPause_;
  std::optional<PlatformError> helloRefusal_;
  std::function<bool()> beforeAccepting_;
  std::chrono::milliseconds helloTimeout_{
      static_cast<long long>(platform::tunnelservice::helloTimeoutSeconds * 1000)};
};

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

}  // namespace tesk
