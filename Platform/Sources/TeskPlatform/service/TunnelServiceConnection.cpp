/*
 * Keeps one client connection to the tunnel service over a Unix stream socket. All mutable state
 * lives in a shared State, held by the handle, the read and write loops and the timers. open
 * connects, exchanges hellos under a timer and then spawns readLoop. send numbers each request,
 * parks a OneShot under that id in pending, queues the frame for writeLoop and arms a reply timer.
 * readLoop resumes the matching waiter or passes status events to every handler, and any read
 * failure, write failure or reply time-out ends in State::shutdown, which fails all waiters.
 */
#include "TeskPlatform/service/TunnelServiceConnection.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include "TeskPlatform/service/TunnelServiceCodec.hpp"
#include "TeskSupport/OneShot.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk::platform {

namespace {
using Socket = asio::local::stream_protocol::socket;
namespace ts = tunnelservice;

TunnelServiceError closedError() {
  return TunnelServiceError(TunnelServiceError::Kind::closed,
                            "the tunnel service connection closed");
}
}  // namespace

struct TunnelServiceConnection::State {
  explicit State(Executor ex) : executor(ex), socket(ex) {}

  Executor executor;
  Socket socket;
  ServiceHello hello;
  std::chrono::milliseconds replyTimeout{0};
  bool open = true;
  // Starts at 1 because the protocol's request ids run from 1 to 2^53 - 1; each send takes the
  // next one, so an id is never reused on one connection.
  std::int64_t nextID = 1;
  std::map<std::int64_t, OneShot<ServiceReply>> pending;
  // Frames wait here in send order; writing stays true while one writeLoop drains them, so only
  // one write is in flight on the socket at a time.
  std::deque<std::string> outbox;
  bool writing = false;
  // One counter serves both handler maps, so subscription ids stay distinct across them.
  int nextHandler = 0;
  std::map<int, std::function<void(const StatusChangedEvent&)>> statusHandlers;
  std::map<int, std::function<void()>> closedHandlers;

  // Ends the connection: fails every waiting request. `notify` runs the closed handlers.
  void shutdown(bool notify) {
    // This guard makes shutdown run once: later calls from a timer, the read loop, the write loop
    // or the destructor return at once, so closed handlers run at most once.
    if (!open) return;
    open = false;
    std::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
    // The waiters are moved out of pending before any of them is failed, so the loop walks its own
    // map whatever happens to pending meanwhile.
    auto waiting = std::exchange(pending, {});
    for (auto& [id, reply] : waiting) reply.fail(std::make_exception_ptr(closedError()));
    outbox.clear();
    if (notify) {
      // The handlers are copied first so that a handler which drops its subscription, and so
      // erases from closedHandlers, does not break this iteration.
      auto handlers = closedHandlers;
      for (auto& [id, fn] : handlers) fn();
    }
  }
};

namespace {

// Reads the 4-byte header, then exactly the announced number of bytes. End of stream and socket
// errors throw std::system_error, while a bad frame throws TunnelServiceProtocolError.
Async<ServiceMessage> readMessage(Socket& socket) {
  std::array<std::uint8_t, ts::frameHeaderBytes> header{};
  co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
  const std::uint32_t n = ts::frameLength(header);
  // The length is checked before the body is allocated, so a bad header never makes this allocate
  // more than maxServiceMessageBytes.
  if (n == 0 || n > ts::maxServiceMessageBytes) {
    throw TunnelServiceProtocolError("a service frame of unusable length");
  }
  std::string body(n, '\0');
  co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
  co_return ts::decodeServiceMessage(body);
}

Async<void> writeLoop(std::shared_ptr<TunnelServiceConnection::State> s) {
  try {
    while (s->open && !s->outbox.empty()) {
      // The frame is moved into the coroutine's own variable, so its buffer stays alive across the
      // suspended write.
      std::string next = std::move(s->outbox.front());
      s->outbox.pop_front();
      co_await asio::async_write(s->socket, asio::buffer(next), asio::use_awaitable);
    }
  } catch (...) {
    // writing is cleared on both exits so that the next enqueue spawns a fresh writer and frames
    // are not left stranded behind a loop that has finished.
    s->writing = false;
    s->shutdown(true);
    co_return;
  }
  s->writing = false;
}

void enqueue(const std::shared_ptr<TunnelServiceConnection::State>& s, std::string frame) {
  s->outbox.push_back(std::move(frame));
  // While a writer runs it finds the new frame at its next check of outbox, so no second writer is
  // started.
  if (s->writing) return;
  s->writing = true;
  spawn(s->executor, writeLoop(s));
}

// Runs until the socket closes or the service breaks the protocol. Both cases end in the swallowed
// exception and then shutdown(true), so the closed handlers learn the connection is gone.
Async<void> readLoop(std::shared_ptr<TunnelServiceConnection::State> s) {
  try {
    while (s->open) {
      ServiceMessage message = co_await readMessage(s->socket);
      if (auto* reply = std::get_if<ServiceReplyFrame>(&message)) {
        auto it = s->pending.find(reply->id);
        if (it == s->pending.end()) throw TunnelServiceProtocolError("a reply nobody asked for");
        // The waiter is taken out of pending before it is resumed, so whatever runs on resume
        // already sees pending without this id.
        OneShot<ServiceReply> waiter = it->second;
        s->pending.erase(it);
        waiter.resume(std::move(reply->reply));
      } else if (auto* event = std::get_if<StatusChangedEvent>(&message)) {
        // The status handlers are copied so a handler may subscribe or unsubscribe while the event
        // is being delivered.
        auto handlers = s->statusHandlers;
        for (auto& [id, fn] : handlers) fn(*event);
      } else {
        // The remaining alternatives are a hello or a refusal, and either one after the handshake
        // is a breach.
        throw TunnelServiceProtocolError("a second hello");
      }
    }
  } catch (...) {
  }
  s->shutdown(true);
}

template <class Reply>
Reply expect(ServiceReply reply) {
  // An ErrorReply never gets here, because send already throws its PlatformError.
  if (auto* typed = std::get_if<Reply>(&reply)) return std::move(*typed);
  throw TunnelServiceError(TunnelServiceError::Kind::protocol, "a reply of the wrong type");
}

// A connect refused because the listen backlog is full (asio reports it as ENOBUFS).
bool backlogFull(const std::error_code& error) {
  // Both the generic errc codes and asio's own codes are compared, so either spelling of the error
  // matches.
  return error == std::errc::resource_unavailable_try_again ||
         error == std::errc::operation_would_block || error == std::errc::no_buffer_space ||
         error == asio::error::no_buffer_space || error == asio::error::would_block;
}

// A descriptor shared by the connecting thread and the coroutine that waits for it: closed by
// whichever lets go last, so neither closes it under the other.
struct SharedDescriptor {
  explicit SharedDescriptor(int fd) : fd(fd) {}
  ~SharedDescriptor() {
    // fd is negative when socket() failed, and then there is nothing to close.
    if (fd >= 0) ::close(fd);
  }
  SharedDescriptor(const SharedDescriptor&) = delete;
  SharedDescriptor& operator=(const SharedDescriptor&) = delete;
  int fd;
};

// Connects `socket` to `endpoint` with a blocking connect, on a thread of its own, that waits at
// most `limit` for room in a full listen backlog. The kernel lets connects that wait in as the
// service takes connections, in turn, while one that does not wait is refused whenever the
// backlog is full. The thread touches nothing of the executor: it reports through a socket pair,
// so a caller that is gone by then costs nothing but the thread's own wait.
Async<std::error_code> connectWhenRoom(asio::local::stream_protocol::socket& socket,
                                       const asio::local::stream_protocol::endpoint& endpoint,
                                       std::chrono::milliseconds limit) {
  // Reads errno at the moment of the call, so it must be called right after the system call that
  // failed.
  const auto failed = [] { return std::error_code(errno, std::system_category()); };
  auto connecting =
      std::make_shared<SharedDescriptor>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connecting->fd < 0) co_return failed();
  // Splits the limit into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000. The
  // send time-out bounds how long the blocking connect waits.
  const timeval timeout{static_cast<time_t>(limit.count() / 1000),
                        static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  if (::setsockopt(connecting->fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
    co_return failed();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) co_return failed();
  // The thread's write end is shared with the thread; the coroutine drops its own reference at
  // report.reset(), so the descriptor closes when the thread finishes.
  auto report = std::make_shared<SharedDescriptor>(pair[1]);
  asio::local::stream_protocol::socket done(socket.get_executor());
  std::error_code error;
  // done takes over pair[0]; if it cannot, the descriptor is closed by hand.
  done.assign(asio::local::stream_protocol(), pair[0], error);
  if (error) {
    ::close(pair[0]);
    co_return error;
  }
  sockaddr_storage address{};
  const std::size_t length = endpoint.size();
  // The address is copied by value into the thread, so the thread needs nothing from endpoint or
  // from this frame.
  std::memcpy(&address, endpoint.data(), length);
  std::thread([connecting, report, address, length] {
    sigset_t all;
    sigfillset(&all);
    // All signals are blocked so that no process signal is delivered on this helper thread.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    int result = 0;
    if (::connect(connecting->fd, reinterpret_cast<const sockaddr*>(&address),
                  static_cast<socklen_t>(length)) != 0)
      result = errno;
    (void)::send(report->fd, &result, sizeof result, MSG_NOSIGNAL);
  }).detach();
  report.reset();
  int result = 0;
  // Reads exactly one int: 0 when connect succeeded, or the errno it failed with.
  co_await asio::async_read(done, asio::buffer(&result, sizeof result),
                            asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return error;
  if (result != 0) co_return std::error_code(result, std::system_category());
  // A duplicate is handed to the socket because SharedDescriptor still closes its own fd when its
  // last holder, possibly the thread, lets go.
  const int mine = ::fcntl(connecting->fd, F_DUPFD_CLOEXEC, 0);
  if (mine < 0) co_return failed();
  socket.assign(asio::local::stream_protocol(), mine, error);
  if (error) ::close(mine);
  co_return error;
}

}  // namespace

TunnelServiceConnection::TunnelServiceConnection(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

TunnelServiceConnection::~TunnelServiceConnection() {
  // The socket belongs to the executor; closing it ends the read loop, which then lets go.
  asio::post(state_->executor, [s = state_] { s->shutdown(false); });
}

Async<std::shared_ptr<TunnelServiceConnection>> TunnelServiceConnection::open(
    Executor executor, std::string socketPath, std::vector<std::string> capabilities,
    std::chrono::milliseconds replyTimeout, std::chrono::milliseconds roomWait) {
  auto s = std::make_shared<State>(executor);
  s->replyTimeout = replyTimeout;
  try {
    const asio::local::stream_protocol::endpoint endpoint(socketPath);
    std::error_code error;
    // A plain asio connect is tried first. Only a backlog-full error with a positive roomWait
    // takes the thread path, after the socket asio opened is closed.
    co_await s->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    if (backlogFull(error) && roomWait.count() > 0) {
      std::error_code ignored;
      s->socket.close(ignored);
      error = co_await connectWhenRoom(s->socket, endpoint, roomWait);
    }
    if (error) throw std::system_error(error);
  } catch (const std::system_error& error) {
    throw TunnelServiceError(TunnelServiceError::Kind::connectFailed,
                             std::string("cannot reach the tunnel service: ") + error.what(),
                             error.code());
  }

  ServiceHello mine;
  mine.capabilities = std::move(capabilities);
  const std::string hello = ts::frame(ts::encode(ClientMessage(mine)));

  // The service must answer within the hello time; the timer closes the socket otherwise, and
  // the caller learns that it was the time (a service that hangs) and not the service's refusal.
  auto timer = std::make_shared<asio::steady_timer>(executor);
  // late is shared with the timer handler, so the catch below can tell a time-out from a service
  // that closed the connection.
  auto late = std::make_shared<bool>(false);
  timer->expires_after(
      std::chrono::milliseconds(static_cast<long long>(ts::helloTimeoutSeconds * 1000)));
  timer->async_wait([s, late](std::error_code error) {
    // A cancelled timer arrives here with operation_aborted, and then nothing is done.
    if (error) return;
    *late = true;
    // Closing the socket makes the pending write or read throw std::system_error, which the catch
    // then reports as a time-out.
    s->shutdown(false);
  });
  ServiceMessage first;
  try {
    co_await asio::async_write(s->socket, asio::buffer(hello), asio::use_awaitable);
    first = co_await readMessage(s->socket);
  } catch (const TunnelServiceProtocolError& error) {
    timer->cancel();
    s->shutdown(false);
    throw TunnelServiceError(TunnelServiceError::Kind::protocol, error.what());
  } catch (const std::system_error&) {
    timer->cancel();
    s->shutdown(false);
    if (*late)
      throw TunnelServiceError(TunnelServiceError::Kind::closed,
                               "the tunnel service did not say hello in time",
                               std::make_error_code(std::errc::timed_out));
    throw closedError();
  }
  timer->cancel();
  if (auto* refusal = std::get_if<ServiceRefusal>(&first)) {
    s->shutdown(false);
    // The service's refusal is thrown as its own PlatformError, not as a TunnelServiceError.
    throw refusal->error;
  }
  auto* theirs = std::get_if<ServiceHello>(&first);
  if (!theirs) {
    s->shutdown(false);
    throw TunnelServiceError(TunnelServiceError::Kind::protocol, "the service did not say hello");
  }
  if (theirs->version != ts::protocolVersion) {
    s->shutdown(false);
    throw TunnelServiceError(TunnelServiceError::Kind::version,
                             "the service speaks another protocol version");
  }
  // The hello is stored before readLoop starts; from then on every incoming message goes through
  // readLoop.
  s->hello = *theirs;
  spawn(executor, readLoop(s));
  co_return std::shared_ptr<TunnelServiceConnection>(new TunnelServiceConnection(s));
}

const ServiceHello& TunnelServiceConnection::serviceHello() const {
  return state_->hello;
}

bool TunnelServiceConnection::isOpen() const {
  return state_->open;
}

void TunnelServiceConnection::close() {
  state_->shutdown(false);
}

Async<ServiceReply> TunnelServiceConnection::send(ServiceRequest request) {
  auto s = state_;
  if (!s->open) throw closedError();
  // This local cap matches the service's limit of 8 waiting requests, so a 9th never reaches the
  // service, where it would be a breach.
  if (s->pending.size() >= ts::maxPendingRequests) {
    throw TunnelServiceError(TunnelServiceError::Kind::tooManyRequests,
                             "too many requests wait for their replies");
  }
  const std::int64_t id = s->nextID++;
  ServiceRequestFrame frame{id, std::move(request)};
  std::string bytes = ts::frame(ts::encode(ClientMessage(std::move(frame))));
  OneShot<ServiceReply> reply;
  // The waiter is registered before the frame is queued, so even a very early reply finds its id.
  s->pending.emplace(id, reply);
  enqueue(s, std::move(bytes));
  // Without a reply in time the whole connection goes: a late reply could no longer be matched
  // safely, and the closed handlers let the owner open a fresh one.
  auto timer = std::make_shared<asio::steady_timer>(s->executor);
  timer->expires_after(s->replyTimeout);
  std::weak_ptr<State> weak = s;
  timer->async_wait([weak, id](std::error_code error) {
    auto state = weak.lock();
    // Does nothing when the timer was cancelled, the state is gone, or the reply has already taken
    // the id out of pending.
    if (error || !state || !state->pending.count(id)) return;
    state->shutdown(true);
  });
  ServiceReply answer;
  try {
    answer = co_await reply.wait();
  } catch (...) {
    // The timer is cancelled on failure too, so it does not outlive a request that has already
    // ended.
    timer->cancel();
    throw;
  }
  timer->cancel();
  if (auto* error = std::get_if<ErrorReply>(&answer)) throw error->error;
  co_return answer;
}

Async<std::vector<ConfigurationEntry>> TunnelServiceConnection::listConfigurations() {
  auto reply = co_await send(ListConfigurationsRequest{});
  co_return expect<ConfigurationsReply>(std::move(reply)).configurations;
}

Async<TunnelConfiguration> TunnelServiceConnection::saveConfiguration(
    TunnelConfiguration configuration) {
  SaveConfigurationRequest request{std::move(configuration)};
  auto reply = co_await send(std::move(request));
  co_return expect<ConfigurationSavedReply>(std::move(reply)).configuration;
}

Async<void> TunnelServiceConnection::removeConfiguration(std::string configurationID) {
  RemoveConfigurationRequest request{std::move(configurationID)};
  expect<DoneReply>(co_await send(std::move(request)));
}

Async<void> TunnelServiceConnection::start(std::string configurationID,
                                           TunnelStartOptions options) {
  StartTunnelRequest request{std::move(configurationID), std::move(options)};
  expect<DoneReply>(co_await send(std::move(request)));
}

Async<void> TunnelServiceConnection::stop(std::string configurationID) {
  StopTunnelRequest request{std::move(configurationID)};
  expect<DoneReply>(co_await send(std::move(request)));
}

Async<std::int64_t> TunnelServiceConnection::status(std::string configurationID) {
  StatusRequest request{std::move(configurationID)};
  auto reply = co_await send(std::move(request));
  co_return expect<StatusReply>(std::move(reply)).status;
}

Async<std::optional<PlatformError>> TunnelServiceConnection::lastDisconnectError(
    std::string configurationID) {
  LastDisconnectErrorRequest request{std::move(configurationID)};
  auto reply = co_await send(std::move(request));
  co_return expect<LastDisconnectErrorReply>(std::move(reply)).error;
}

Async<std::optional<std::string>> TunnelServiceConnection::providerMessage(
    std::string configurationID, std::string data) {
  ProviderMessageRequest request{std::move(configurationID), std::move(data)};
  auto reply = co_await send(std::move(request));
  co_return expect<ProviderMessageReply>(std::move(reply)).data;
}

Subscription TunnelServiceConnection::onStatusChanged(
    std::function<void(const StatusChangedEvent&)> fn) {
  // The subscription holds only a weak pointer, so dropping it after the state is gone does
  // nothing and does not keep the state alive.
  const int id = state_->nextHandler++;
  state_->statusHandlers.emplace(id, std::move(fn));
  std::weak_ptr<State> weak = state_;
  return Subscription([weak, id] {
    if (auto s = weak.lock()) s->statusHandlers.erase(id);
  });
}

Subscription TunnelServiceConnection::onClosed(std::function<void()> fn) {
  const int id = state_->nextHandler++;
  state_->closedHandlers.emplace(id, std::move(fn));
  std::weak_ptr<State> weak = state_;
  return Subscription([weak, id] {
    if (auto s = weak.lock()) s->closedHandlers.erase(id);
  });
}

}  // namespace tesk::platform
