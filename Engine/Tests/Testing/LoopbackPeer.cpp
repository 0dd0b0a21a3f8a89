#include "Testing/LoopbackPeer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <vector>

#include "ovpn/Opcode.hpp"
#include "ovpn/TcpFramer.hpp"

namespace ovpn::testing {

int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

LoopbackPeer::LoopbackPeer(Options options) : options_(std::move(options)) {
  listenFd_ = listenOnLoopback(port_);
  if (listenFd_ < 0) throw std::runtime_error("loopback listener failed");
  thread_ = std::thread([this] { run(); });
}

LoopbackPeer::~LoopbackPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
}

void LoopbackPeer::run() {
  auto waitReadable = [this](int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  };
  int upstream = -1;
  if (options_.mode == Mode::Relay && !options_.netns.empty()) {
    // The listener stays in this namespace; the upstream socket is made in the server's.
    int ns = ::open(("/run/netns/" + options_.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
  }
  if (!waitReadable(listenFd_)) return;
  int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return;
  if (options_.mode == Mode::Relay) {
    upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    ::inet_pton(AF_INET, options_.host.c_str(), &s.sin_addr);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      ::close(upstream);
      ::close(conn);
      return;
    }
  }
  // Neither socket blocks: a write that does not fit waits in its direction's queue, and a side
  // is read only while the queue toward the other side is short. A blocking relay could stop
  // for good, writing to a server that does not read because its own writes toward the relay
  // are not read; with queues the relay keeps each TCP window's back-pressure and never stops.
  ::fcntl(conn, F_SETFL, ::fcntl(conn, F_GETFL) | O_NONBLOCK);
  if (upstream >= 0) ::fcntl(upstream, F_SETFL, ::fcntl(upstream, F_GETFL) | O_NONBLOCK);
  constexpr std::size_t kQueueLimit = 256 * 1024;
  Bytes toClient, toServer;
  const auto queue = [](Bytes& q, const std::uint8_t* data, std::size_t size) {
    q.insert(q.end(), data, data + size);
  };
  // False when the peer is gone.
  const auto drain = [](int fd, Bytes& q) {
    while (!q.empty()) {
      const ssize_t n = ::send(fd, q.data(), q.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      q.erase(q.begin(), q.begin() + n);
    }
    return true;
  };
  TcpFramer fromClient, fromServer;
  std::vector<std::uint8_t> buf(65536);
  // Server control packets held back by serverControlDelay, with the time each is due.
  std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> heldControl;
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    while (!heldControl.empty() && heldControl.front().first <= now) {
      queue(toClient, heldControl.front().second.data(), heldControl.front().second.size());
      heldControl.pop_front();
    }
    if (!drain(conn, toClient) || (upstream >= 0 && !drain(upstream, toServer))) break;
    int timeout = 50;
    if (!heldControl.empty()) {
      const auto until =
          std::chrono::ceil<std::chrono::milliseconds>(heldControl.front().first - now);
      timeout = std::min(timeout, static_cast<int>(until.count()));
    }
    const bool readClient = !holdClient_ && toServer.size() < kQueueLimit;
    const bool readServer = toClient.size() < kQueueLimit;
    // A side with nothing to do is left out (a hung-up socket would otherwise wake every poll).
    const auto watch = [](int fd, bool read, const Bytes& out) {
      const auto events = static_cast<short>((read ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT));
      return pollfd{events != 0 ? fd : -1, events, 0};
    };
    pollfd p[2] = {watch(conn, readClient, toClient), watch(upstream, readServer, toServer)};
    int n = ::poll(p, upstream >= 0 ? 2 : 1, timeout);
    if (n <= 0) continue;
    if (readClient && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t r = ::read(conn, buf.data(), buf.size());
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (r < 0) continue;
      std::vector<Bytes> packets;
      fromClient.feed(ByteView(buf.data(), static_cast<std::size_t>(r)), packets);
      clientPackets_ += static_cast<int>(packets.size());
      for (const auto& pkt : packets) {
        if (opcodeOf(pkt[0]) == Opcode::DataV2) clientDataKeyIds_ |= 1u << keyIdOf(pkt[0]);
      }
      if (options_.recordPackets) {
        std::lock_guard lock(mutex_);
        for (auto& pkt : packets) packets_.emplace_back(true, pkt);
      }
      if (options_.mode == Mode::CloseAfterFirst && clientPackets_ > 0) break;
      if (options_.mode == Mode::BadLength && clientPackets_ > 0) {
        const std::uint8_t zero[3] = {0, 0, 0x40};
        queue(toClient, zero, sizeof zero);
        options_.mode = Mode::Silent;
      }
      if (upstream >= 0) queue(toServer, buf.data(), static_cast<std::size_t>(r));
    }
    if (upstream >= 0 && readServer && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t r = ::read(upstream, buf.data(), buf.size());
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (r < 0) continue;
      std::vector<Bytes> packets;
      fromServer.feed(ByteView(buf.data(), static_cast<std::size_t>(r)), packets);
      for (const auto& pkt : packets) {
        if (options_.recordPackets) {
          std::lock_guard lock(mutex_);
          packets_.emplace_back(false, pkt);
        }
        if (serverPackets_++ >= options_.serverPacketsToPass) continue;
        Bytes framed = TcpFramer::frame(pkt);
        const bool data = opcodeOf(pkt[0]) == Opcode::DataV2;
        if (!data && options_.serverControlDelay.count() > 0) {
          heldControl.emplace_back(std::chrono::steady_clock::now() + options_.serverControlDelay,
                                   std::move(framed));
          continue;
        }
        if (data && !heldControl.empty()) ++dataAheadOfControl_;
        if (data && misKeyNext_) {
          misKeyNext_ = false;
          Bytes other = framed;
          other[2] = opcodeByte(Opcode::DataV2, 7);  // behind the length
          queue(toClient, other.data(), other.size());
          misKeyed_ = true;
        }
        if (tamperNext_ && data && pkt.size() > 30) {
          tamperNext_ = false;
          Bytes bad = framed;
          bad.back() ^= 0x40;
          queue(toClient, bad.data(), bad.size());
          queue(toClient, framed.data(), framed.size());
          tampered_ = true;
        }
        queue(toClient, framed.data(), framed.size());
      }
    }
  }
  // What the server sent before it closed still reaches the client (within a second), as
  // through a kernel's connection.
  for (int tries = 0; tries < 20 && !stop_ && !toClient.empty() && drain(conn, toClient); ++tries) {
    pollfd out{conn, POLLOUT, 0};
    ::poll(&out, 1, 50);
  }
  if (upstream >= 0) ::close(upstream);
  ::close(conn);
}

std::string profileForLoopback(const std::string& profile, int port) {
  std::string out;
  std::size_t pos = 0;
  while (pos < profile.size()) {
    std::size_t nl = profile.find('\n', pos);
    std::string line = profile.substr(pos, nl - pos);
    if (line.rfind("remote ", 0) == 0) line = "remote 127.0.0.1 " + std::to_string(port);
    out += line + "\n";
    pos = nl + 1;
  }
  return out;
}

}  // namespace ovpn::testing
