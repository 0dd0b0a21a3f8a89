#include "ovpn/TcpTransport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace ovpn {
namespace {

using namespace std::chrono_literals;

struct RecordingHost : TransportHost {
  bool connected = false;
  std::optional<Failure> failure;
  std::vector<bool> congestion;  // every change, in order
  void transportWaiting() override {}
  void transportConnected(const std::string&, bool) override { connected = true; }
  void transportPacket(ByteView) override {}
  void transportFailed(Failure f, const std::string&) override { failure = f; }
  void transportCount(bool, std::size_t) override {}
  void transportCongested(bool c) override { congestion.push_back(c); }
};

// A server on 127.0.0.1 that accepts and reads only when told to, with small
// buffers so that a backlog builds up quickly.
class StalledServer {
 public:
  StalledServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 * 1024;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listenFd_, 1) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(a.sin_port);
  }
  ~StalledServer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listenFd_);
  }
  int port() const { return port_; }
  bool accept() {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  // Reads what is there now and splits it into packets.
  void readSome(std::vector<Bytes>& packets) {
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      stream_.insert(stream_.end(), buf, buf + n);
    }
    std::size_t pos = 0;
    while (stream_.size() - pos >= 2) {
      std::size_t len = static_cast<std::size_t>(stream_[pos] << 8 | stream_[pos + 1]);
      if (stream_.size() - pos - 2 < len) break;
      packets.emplace_back(stream_.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                           stream_.begin() + static_cast<std::ptrdiff_t>(pos + 2 + len));
      pos += 2 + len;
    }
    stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(pos));
  }

 private:
  int listenFd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  Bytes stream_;
};

Bytes dataPacket(std::uint32_t seq) {
  Bytes p(1400, 0xDA);
  for (int i = 0; i < 4; ++i)
    p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  return p;
}

TEST(TcpTransport, BoundsDataTowardAStalledServerAndSendsControlFirst) {
  asio::io_context io;
  RecordingHost host;
  StalledServer server;
  TcpTransport t(io, host, 0);
  t.start("127.0.0.1", std::to_string(server.port()));
  for (int i = 0; i < 200 && !host.connected; ++i) io.run_for(10ms);
  ASSERT_TRUE(host.connected);
  ASSERT_TRUE(server.accept());

  // The server reads nothing: the kernel buffers fill, then the queue.
  std::uint32_t accepted = 0;
  int refused = 0;
  for (std::uint32_t seq = 0; seq < 5000; ++seq) {
    if (t.send(dataPacket(seq), TcpTransport::Kind::Data)) {
      ++accepted;
    } else {
      ++refused;
    }
    EXPECT_LE(t.queuedData(), TcpTransport::kMaxData);
    io.poll();
    io.restart();
  }
  ASSERT_EQ(host.congestion, std::vector<bool>{true});
  EXPECT_GT(refused, 0);
  EXPECT_GT(t.queuedData(), TcpTransport::kHighWater);
  // A control packet queued now overtakes the data still queued.
  ASSERT_TRUE(t.send(Bytes{0xC0, 0x01}, TcpTransport::Kind::Control));

  std::vector<Bytes> received;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (received.size() < accepted + 1 && std::chrono::steady_clock::now() < deadline) {
    server.readSome(received);
    io.run_for(1ms);
  }
  ASSERT_EQ(received.size(), accepted + 1);
  std::size_t controlAt = 0;
  std::uint32_t expected = 0;
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i] == Bytes{0xC0, 0x01}) {
      controlAt = i;
      continue;
    }
    ASSERT_EQ(received[i], dataPacket(expected)) << "data out of order at " << i;
    ++expected;
  }
  // Only what the socket had already taken precedes the control packet.
  EXPECT_LT(controlAt + TcpTransport::kHighWater / 1402, received.size());
  EXPECT_EQ(host.congestion, (std::vector<bool>{true, false}));
  EXPECT_EQ(t.queuedData(), 0u);
  EXPECT_FALSE(host.failure);
  t.close();
}

}  // namespace
}  // namespace ovpn
