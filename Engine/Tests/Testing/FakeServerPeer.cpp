#include "Testing/FakeServerPeer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "Testing/CapturedExchange.hpp"
#include "Testing/LoopbackPeer.hpp"
#include "ovpn/Opcode.hpp"
#include "ovpn/TcpFramer.hpp"
#include "ovpn/TlsCryptV2Key.hpp"

namespace ovpn::testing {

FakeServerPeer::FakeServerPeer(Options options) : options_(std::move(options)) {
  listenFd_ = listenOnLoopback(port_);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listenFd_ < 0 || wakeFd_ < 0) throw std::runtime_error("fake server peer: no listener");
  thread_ = std::thread([this] { run(); });
}

FakeServerPeer::~FakeServerPeer() {
  stop_ = true;
  const std::uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void FakeServerPeer::command(std::function<void(FakeServer&, std::vector<Bytes>&)> c) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(c));
  }
  const std::uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
}

void FakeServerPeer::renegotiate(std::uint8_t keyId, bool answer) {
  command([keyId, answer](FakeServer& server, std::vector<Bytes>&) {
    server.renegotiate(keyId, answer);
  });
}

void FakeServerPeer::sendUndecryptableData(std::uint8_t keyId) {
  command([keyId](FakeServer&, std::vector<Bytes>& out) {
    Bytes packet(8 + 16 + 20, 0x5a);
    packet[0] = opcodeByte(Opcode::DataV2, keyId);
    out.push_back(std::move(packet));
  });
}

void FakeServerPeer::sendText(std::uint8_t keyId, const std::string& text) {
  command([keyId, text](FakeServer& server, std::vector<Bytes>& out) {
    server.sendText(keyId, text);
    for (auto& packet : server.tick(std::chrono::steady_clock::now())) {
      out.push_back(std::move(packet));
    }
  });
}

bool FakeServerPeer::waitUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, done);
}

void FakeServerPeer::run() {
  const auto key = TlsCryptV2Key::fromPem(captured::kTlsCryptV2ClientKeyPem);
  FakeServer server(*key, options_.script);
  int conn = -1;
  TcpFramer framer;
  std::vector<std::uint8_t> buf(65536);
  while (!stop_) {
    pollfd p[2] = {{conn >= 0 ? conn : listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The timeout only drives the server's own retransmissions.
    if (::poll(p, 2, 100) < 0 && errno != EINTR) break;
    const auto now = std::chrono::steady_clock::now();
    std::vector<Bytes> out;
    if ((p[1].revents & POLLIN) != 0) {
      std::uint64_t n;
      (void)::read(wakeFd_, &n, sizeof n);
    }
    if (conn >= 0) {
      // Commands wait for the connection.
      std::unique_lock lock(mutex_);
      while (!commands_.empty()) {
        auto c = std::move(commands_.front());
        commands_.pop_front();
        lock.unlock();
        c(server, out);
        lock.lock();
      }
    }
    if (conn < 0 && (p[0].revents & POLLIN) != 0) {
      conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      continue;
    }
    std::vector<Bytes> packets;
    if (conn >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t r = ::read(conn, buf.data(), buf.size());
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
      if (r > 0) framer.feed(ByteView(buf.data(), static_cast<std::size_t>(r)), packets);
      for (const auto& packet : packets) {
        if (options_.silent) continue;
        for (auto& reply : server.receive(packet, now)) out.push_back(std::move(reply));
      }
    }
    if (conn >= 0 && !options_.silent) {
      for (auto& reply : server.tick(now)) out.push_back(std::move(reply));
    }
    for (const auto& packet : out) {
      const Bytes framed = TcpFramer::frame(packet);
      if (::send(conn, framed.data(), framed.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(framed.size())) {
        stop_ = true;
        break;
      }
    }
    // What the test sees of the client is counted after the answers to it went out: once the
    // test sees a packet, the server's acknowledgement of it is on its way to the client.
    {
      std::lock_guard lock(mutex_);
      clientPackets += static_cast<int>(packets.size());
      clientTexts = server.clientTexts;
      clientKeyMethods = server.keyMethodsSeen;
    }
    cv_.notify_all();
  }
  if (conn >= 0) ::close(conn);
}

}  // namespace ovpn::testing
