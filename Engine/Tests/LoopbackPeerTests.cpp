// The relay the integration tests put between the engine and the server.
#include "Testing/LoopbackPeer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ovpn/TcpFramer.hpp"

namespace ovpn::testing {
namespace {

// A blocking socket whose reads and writes give up after `limit` (a stuck relay then fails the
// test instead of hanging it), with small buffers so that little is needed to fill them.
void limitSocket(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int size = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Writes all of `bytes`; returns how many went out.
std::size_t writeAll(int fd, const Bytes& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

// Reads until `expected` bytes came; returns how many did.
std::size_t readAll(int fd, std::size_t expected) {
  std::size_t read = 0;
  Bytes buf(65536);
  while (read < expected) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    read += static_cast<std::size_t>(n);
  }
  return read;
}

TEST(LoopbackPeer, ARelayKeepsMovingBetweenAServerThatWritesBeforeItReadsAndAClient) {
  // The server reads nothing while it has output the link has not taken (as OpenVPN's own loop
  // does); the client reads all the time (as the engine does) and sends much at once. A relay
  // blocked on its write toward the server would never read the server's output, and the two
  // would wait for each other for good.
  using namespace std::chrono_literals;
  constexpr auto kLimit = 30s;
  int serverPort = 0;
  const int listener = listenOnLoopback(serverPort);
  ASSERT_GE(listener, 0);

  Bytes fromServer;  // data packets, as the relay reads the server's side packet by packet
  const Bytes packet(1000, 0x48);
  for (int i = 0; i < 16 * 1024; ++i) {
    const Bytes framed = TcpFramer::frame(packet);
    fromServer.insert(fromServer.end(), framed.begin(), framed.end());
  }
  const Bytes fromClient(fromServer.size(), 0x20);

  LoopbackPeer::Options o;
  o.mode = LoopbackPeer::Mode::Relay;
  o.host = "127.0.0.1";
  o.port = serverPort;
  o.serverPacketsToPass = 1 << 30;
  o.recordPackets = false;
  LoopbackPeer relay(o);

  std::size_t serverWrote = 0, serverRead = 0, clientWrote = 0, clientRead = 0;
  std::thread serverSide([&] {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    limitSocket(fd, kLimit);
    serverWrote = writeAll(fd, fromServer);
    serverRead = readAll(fd, fromClient.size());
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  limitSocket(fd, kLimit);
  sockaddr_in r{};
  r.sin_family = AF_INET;
  r.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  r.sin_port = htons(static_cast<std::uint16_t>(relay.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&r), sizeof r), 0);
  std::thread clientReader([&] { clientRead = readAll(fd, fromServer.size()); });
  clientWrote = writeAll(fd, fromClient);
  clientReader.join();
  serverSide.join();
  ::close(fd);
  ::close(listener);
  EXPECT_EQ(serverWrote, fromServer.size());
  EXPECT_EQ(clientRead, fromServer.size());
  EXPECT_EQ(clientWrote, fromClient.size());
  EXPECT_EQ(serverRead, fromClient.size());
}

}  // namespace
}  // namespace ovpn::testing
