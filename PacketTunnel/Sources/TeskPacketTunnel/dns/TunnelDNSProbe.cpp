/*
 * Checks whether a DNS resolver answers through one network device. run() sends one query from a
 * socket bound to that device, over UDP or TCP, and classifies the reply as healthy, noResponse or
 * inconclusive. All per-probe data sits in a shared State that the timer coroutine also holds, so
 * the timer can close the socket to end a pending await. Each arm() cancels the previous timer and
 * bumps timerID, so a stale timer that still wakes does nothing. A firing timer records its
 * verdict in timedOut, which then overrides what the I/O path concluded.
 */
#include "TeskPacketTunnel/dns/TunnelDNSProbe.hpp"

#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "TeskCore/openvpn/OVDNSWire.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

struct TunnelDNSProbe::State {
  State(Clock& clock, std::string device, std::string resolver, bool tcp, double deadline,
        std::uint16_t port)
      : clock(clock),
        device(std::move(device)),
        resolver(std::move(resolver)),
        tcp(tcp),
        deadline(deadline),
        port(port) {}

  Clock& clock;
  std::string device;
  std::string resolver;
  bool tcp;
  double deadline;
  std::uint16_t port;
  // Random query ID; a reply counts only if its header carries this ID.
  std::uint16_t id = 0;
  bool sent = false;
  std::optional<OVDNSOutcome> timedOut;  // set by the timer when it fired
  std::uint64_t timerID = 0;
  TaskHandle<void> timer;
  std::optional<asio::ip::udp::socket> udp;
  std::optional<asio::ip::tcp::socket> tcpSocket;

  void closeSocket() {
    std::error_code ignored;
    if (udp) udp->close(ignored);
    if (tcpSocket) tcpSocket->close(ignored);
  }

  // Arms the timer for `seconds`, never past the deadline; its firing ends the I/O.
  void arm(const std::shared_ptr<State>& self, Executor executor, double seconds) {
    timer.cancel();
    // A timer compares its `mine` with timerID after waking, so every later arm() or the end of
    // run() makes it a no-op even if cancel() came too late.
    const std::uint64_t mine = ++timerID;
    const double left = deadline - clock.now();
    // Written as !(left > 0) so a NaN is also treated as expired. With the deadline gone, the
    // socket is closed at once and the next await fails into the catch.
    if (!(left > 0)) {
      timedOut = OVDNSOutcome::inconclusive;
      closeSocket();
      return;
    }
    // Each wait is capped at the deadline: asking for 2 seconds with 0.5 left sleeps 0.5.
    const double wait = std::min(seconds, left);
    timer = spawn(
        executor, [](std::shared_ptr<State> s, double wait, std::uint64_t mine) -> Async<void> {
          try {
            co_await s->clock.sleep(wait);
          } catch (...) {
            co_return;
          }
          if (s->timerID != mine || s->timedOut) co_return;
          // noResponse only when the query was sent and the deadline is still ahead. A timer
          // clipped to the deadline wakes at it and reports inconclusive.
          s->timedOut = s->sent && s->clock.now() < s->deadline ? OVDNSOutcome::noResponse
                                                                : OVDNSOutcome::inconclusive;
          s->closeSocket();
        }(self, wait, mine));
  }
};

std::shared_ptr<TunnelDNSProbe> TunnelDNSProbe::make(Clock& clock, std::string device,
                                                     std::string resolver, bool tcp,
                                                     double deadline, std::uint16_t port) {
  auto state =
      std::make_shared<State>(clock, std::move(device), std::move(resolver), tcp, deadline, port);
  std::uint8_t random[2];
  crypto::fillRandom(random);
  // Combines the two bytes big-endian: 0x12 and 0x34 give 0x1234.
  state->id = static_cast<std::uint16_t>((random[0] << 8) | random[1]);
  return std::shared_ptr<TunnelDNSProbe>(new TunnelDNSProbe(std::move(state)));
}

namespace {

template <class Socket>
bool bindToDevice(Socket& socket, const std::string& device) {
  // SO_BINDTODEVICE makes the socket send and receive only through the named interface, so the
  // probe tests that device's path to the resolver.
  return ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                      static_cast<socklen_t>(device.size())) == 0;
}

}  // namespace

Async<OVDNSOutcome> TunnelDNSProbe::run() {
  auto s = state_;
  auto self = shared_from_this();
  const Executor executor = co_await asio::this_coro::executor;
  std::error_code ec;
  const auto address = asio::ip::make_address(s->resolver, ec);
  // An unparsable resolver address or an already passed deadline gives inconclusive without
  // opening a socket.
  if (ec || !(s->clock.now() < s->deadline)) co_return OVDNSOutcome::inconclusive;
  const std::vector<std::uint8_t> query = OVDNSWire::query(s->id);

  OVDNSOutcome outcome = OVDNSOutcome::inconclusive;
  try {
    if (!s->tcp) {
      asio::ip::udp::endpoint peer(address, s->port);
      s->udp.emplace(executor);
      s->udp->open(peer.protocol());
      if (!bindToDevice(*s->udp, s->device)) throw std::runtime_error("bind to device");
      // Armed before connect, so a connect that never completes is still bounded.
      s->arm(s, executor, udpTimeout);
      co_await s->udp->async_connect(peer, asio::use_awaitable);
      // Set before the send, so a timeout from here on counts as noResponse rather than
      // inconclusive.
      s->sent = true;
      co_await s->udp->async_send(asio::buffer(query), asio::use_awaitable);
      std::vector<std::uint8_t> reply(4096);
      const std::size_t n =
          co_await s->udp->async_receive(asio::buffer(reply), asio::use_awaitable);
      reply.resize(n);
      outcome =
          OVDNSWire::validHeader(reply, s->id) ? OVDNSOutcome::healthy : OVDNSOutcome::noResponse;
    } else {
      asio::ip::tcp::endpoint peer(address, s->port);
      s->tcpSocket.emplace(executor);
      s->tcpSocket->open(peer.protocol());
      if (!bindToDevice(*s->tcpSocket, s->device)) throw std::runtime_error("bind to device");
      s->arm(s, executor, tcpTimeout);
      co_await s->tcpSocket->async_connect(peer, asio::use_awaitable);
      std::vector<std::uint8_t> message;
      // DNS over TCP prefixes each message with its two-byte big-endian length: a 29-byte query
      // gets 0x00 0x1D.
      message.push_back(static_cast<std::uint8_t>(query.size() >> 8));
      message.push_back(static_cast<std::uint8_t>(query.size()));
      message.insert(message.end(), query.begin(), query.end());
      s->sent = true;
      // Re-armed before the write and again before the read, so each step gets its own timeout,
      // still capped at the deadline.
      s->arm(s, executor, tcpTimeout);
      co_await asio::async_write(*s->tcpSocket, asio::buffer(message), asio::use_awaitable);
      s->arm(s, executor, tcpTimeout);
      std::vector<std::uint8_t> received;
      outcome = OVDNSOutcome::noResponse;
      // Only the first tcpReplyBytes bytes are read. End of stream or an empty read stops early
      // and leaves noResponse.
      while (received.size() < tcpReplyBytes) {
        std::uint8_t chunk[tcpReplyBytes];
        std::error_code readError;
        const std::size_t n = co_await s->tcpSocket->async_read_some(
            asio::buffer(chunk, tcpReplyBytes - received.size()),
            asio::redirect_error(asio::use_awaitable, readError));
        if (readError == asio::error::eof || (!readError && n == 0)) break;
        if (readError) throw std::system_error(readError);
        received.insert(received.end(), chunk, chunk + n);
      }
      if (received.size() >= tcpReplyBytes) {
        outcome = OVDNSWire::validTCPHeader(received, s->id) ? OVDNSOutcome::healthy
                                                             : OVDNSOutcome::noResponse;
      }
    }
  } catch (...) {
    // Any failure, including the one caused by the timer closing the socket, takes the timer's
    // verdict if it fired and inconclusive otherwise.
    outcome = s->timedOut.value_or(OVDNSOutcome::inconclusive);
  }
  // Invalidates and cancels the timer so it cannot set timedOut or close sockets after run() has
  // decided.
  ++s->timerID;
  s->timer.cancel();
  s->closeSocket();
  // A timer verdict wins over whatever the I/O path concluded.
  if (s->timedOut) outcome = *s->timedOut;
  co_return outcome;
}

}  // namespace tesk
