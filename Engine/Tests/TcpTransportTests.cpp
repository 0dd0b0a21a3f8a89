#include "ovpn/Opcode.hpp"
#include "ovpn/TcpTransport.hpp"

#include "Testing/Patience.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

namespace ovpn {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;

constexpr int kPatienceMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());

// Turns the loop, restarted whenever it ran out of work, until `done` holds; false when it still
// does not after the patience.
bool turnUntil(asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_for(1ms);
  }
  return true;
}

struct RecordingHost : TransportHost {
  bool connected = false;
  std::optional<Failure> failure;
  std::vector<bool> congestion;  // every change, in order
  void transportWaiting() override {}
  void transportConnected(const std::string&, bool) override { connected = true; }
  std::vector<Bytes> packets;
  std::function<void()> onPacket;
  std::string events;         // "p" per packet, "|" per finished read
  std::size_t bytesRead = 0;  // every byte the transport took from the socket
  void transportPacket(ByteView p) override {
    packets.emplace_back(p.begin(), p.end());
    events += "p";
    if (onPacket) onPacket();
  }
  void transportReadDone() override { events += "|"; }
  void transportFailed(Failure f, const std::string&) override { failure = f; }
  void transportCount(bool received, std::size_t n) override {
    if (received) bytesRead += n;
  }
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
  void sendAll(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, kPatienceMs) != 1) {
          ADD_FAILURE() << "the client took nothing for " << kPatience.count() << " s";
          return;
        }
      }
    }
  }
  // Segments the server sent that the client has not acknowledged yet.
  std::uint32_t unacknowledged() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) ADD_FAILURE() << "TCP_INFO";
    return info.tcpi_unacked;
  }
  bool accept() {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kPatienceMs) != 1) return false;
    fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  // Reads until `packets` holds at least `count` packets; false when none arrives for the
  // patience.
  bool readUntil(std::vector<Bytes>& packets, std::size_t count) {
    while (packets.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kPatienceMs) != 1) return false;
      readSome(packets);
    }
    return true;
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

// Packets from..to-1 as the server frames them on the stream.
Bytes framed(std::uint32_t from, std::uint32_t to) {
  Bytes stream;
  for (std::uint32_t seq = from; seq < to; ++seq) {
    Bytes p = dataPacket(seq);
    stream.push_back(static_cast<std::uint8_t>(p.size() >> 8));
    stream.push_back(static_cast<std::uint8_t>(p.size()));
    stream.insert(stream.end(), p.begin(), p.end());
  }
  return stream;
}

TEST(TcpTransport, BoundsDataTowardAStalledServerAndSendsControlFirst) {
  asio::io_context io;
  RecordingHost host;
  StalledServer server;
  TcpTransport t(io, host, 0);
  t.start("127.0.0.1", std::to_string(server.port()));
  ASSERT_TRUE(turnUntil(io, [&] { return host.connected; })) << "no connection";
  ASSERT_TRUE(server.accept()) << "the server saw no connection";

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
  const auto allTaken = [&] {
    server.readSome(received);
    return received.size() >= accepted + 1 && t.queuedData() == 0;
  };
  EXPECT_TRUE(turnUntil(io, allTaken))
      << "the server received " << received.size() << " of " << accepted + 1
      << " packets; still queued " << t.queuedData() << " bytes";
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

// A transport connected to a StalledServer that has accepted it. The loop runs out of work while
// reading is paused, so spin() restarts it every time.
class ConnectedTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    t.start("127.0.0.1", std::to_string(server.port()));
    ASSERT_TRUE(spinUntil([&] { return host.connected; })) << "no connection";
    ASSERT_TRUE(server.accept()) << "the server saw no connection";
  }
  void spin(std::chrono::milliseconds ms) {
    io.restart();
    io.run_for(ms);
  }
  bool spinUntil(const std::function<bool()>& done) { return turnUntil(io, done); }

  asio::io_context io;
  RecordingHost host;
  StalledServer server;
  TcpTransport t{io, host, 0};
};

TEST_F(ConnectedTransport, PausedReadingLeavesTheServersDataInTheSocketUntilResumed) {
  // A second transport on the same loop that is never paused: what reaches it shows the loop gave
  // the paused one every chance to read the same data.
  RecordingHost twinHost;
  StalledServer twinServer;
  TcpTransport twin{io, twinHost, 0};
  twin.start("127.0.0.1", std::to_string(twinServer.port()));
  ASSERT_TRUE(spinUntil([&] { return twinHost.connected; })) << "no connection for the twin";
  ASSERT_TRUE(twinServer.accept()) << "the twin's server saw no connection";

  // Pausing from inside a delivery, as a congested tunnel does: the packets of that read still
  // arrive, nothing is read after them.
  host.onPacket = [&] {
    if (host.packets.size() == 1) t.pauseReading();
  };
  server.sendAll(framed(0, 3));
  ASSERT_TRUE(spinUntil([&] { return host.events.find('|') != std::string::npos; }))
      << "the first read never ended";
  const std::size_t firstRead = host.packets.size();
  const std::size_t firstBytes = host.bytesRead;
  ASSERT_GE(firstRead, 1u);
  server.sendAll(framed(3, 10));
  twinServer.sendAll(framed(0, 10));
  // The client's end has taken (acknowledged) all of it: there to be read, as after the resume.
  ASSERT_TRUE(spinUntil([&] { return server.unacknowledged() == 0; }))
      << "the client's end did not take all that was sent";
  ASSERT_TRUE(spinUntil([&] { return twinHost.packets.size() >= 10; }))
      << "the loop read nothing for an unpaused transport";
  ASSERT_EQ(twinHost.packets.size(), 10u);
  EXPECT_EQ(host.bytesRead, firstBytes);
  EXPECT_EQ(host.packets.size(), firstRead);

  t.resumeReading();
  t.resumeReading();  // a second resume starts no second read
  ASSERT_TRUE(spinUntil([&] { return host.packets.size() >= 10; }))
      << host.packets.size() << " packets after the resume";
  ASSERT_EQ(host.packets.size(), 10u);
  for (std::uint32_t seq = 0; seq < 10; ++seq) EXPECT_EQ(host.packets[seq], dataPacket(seq));
  server.sendAll(framed(10, 11));  // reading goes on as before
  EXPECT_TRUE(spinUntil([&] { return host.packets.size() >= 11; })) << "reading stopped";
  EXPECT_EQ(host.packets.size(), 11u);
  EXPECT_FALSE(host.failure);
  EXPECT_FALSE(twinHost.failure);
  twin.close();
  t.close();
}

TEST_F(ConnectedTransport, TellsTheHostOnceAfterTheLastPacketOfEachRead) {
  // The host passes on what a read produced when told (the engine writes the tunnel then, not a
  // turn of the loop later): once per read that completed a packet, after its packets.
  const Bytes three = framed(0, 3);
  const Bytes one = framed(3, 4);
  const Bytes head(one.begin(), one.begin() + 100);
  const Bytes rest(one.begin() + 100, one.end());
  // Each step is checked once the transport has taken every byte sent so far: its read and what
  // the read delivers are one handler, which has then ended. The events are kept across the steps,
  // so a stray call after a check shows in the next one.
  struct Step {
    const char* name;
    Bytes sent;  // in one write, which the transport takes in one read
    std::string heardSoFar;
  };
  const Step steps[] = {
      {"three whole packets", three, "ppp|"},
      {"the start of a packet", head, "ppp|"},
      {"its rest", rest, "ppp|p|"},
  };
  std::size_t sent = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    server.sendAll(step.sent);
    sent += step.sent.size();
    ASSERT_TRUE(spinUntil([&] { return host.bytesRead >= sent; }))
        << "the transport read " << host.bytesRead << " of " << sent << " bytes";
    ASSERT_EQ(host.bytesRead, sent);
    EXPECT_EQ(host.events, step.heardSoFar);
  }
  ASSERT_EQ(host.packets.size(), 4u);
  EXPECT_EQ(host.packets[3], dataPacket(3));
  EXPECT_FALSE(host.failure);
  t.close();
}

TEST_F(ConnectedTransport, HeldDataLeavesFromSendHeldInOneWriteAndARestTheSocketRefusesFollows) {
  struct Case {
    const char* name;
    std::uint32_t packets;
    bool allAtOnce;  // the socket takes all of it in sendHeld's own call
  };
  // The stalled server's small buffers take a few packets at once but not a hundred.
  const Case cases[] = {{"a lone packet", 1, true}, {"more than the socket takes", 100, false}};
  std::uint32_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t first = seq;
    for (std::uint32_t i = 0; i < c.packets; ++i) {
      ASSERT_TRUE(t.send(dataPacket(seq++), TcpTransport::Kind::Data, true));
    }
    std::vector<Bytes> received;
    server.readSome(received);
    EXPECT_TRUE(received.empty()) << "held packets went before sendHeld";
    const std::size_t held = t.queuedData();
    ASSERT_EQ(held, c.packets * (dataPacket(0).size() + 2));
    t.sendHeld();
    // No turn of the loop in between: what went, went from the call.
    if (c.allAtOnce) {
      EXPECT_EQ(t.queuedData(), 0u);
      ASSERT_TRUE(server.readUntil(received, c.packets));
      EXPECT_EQ(received.size(), c.packets);
    } else {
      EXPECT_GT(t.queuedData(), 0u);  // the rest waits for the loop
      EXPECT_LT(t.queuedData(), held);
      ASSERT_TRUE(server.readUntil(received, 1));  // the first went from the call
      EXPECT_LT(received.size(), c.packets);
    }
    const auto allArrived = [&] {
      server.readSome(received);
      return received.size() >= c.packets;
    };
    ASSERT_TRUE(spinUntil(allArrived))
        << "the server received " << received.size() << " of " << c.packets << " packets";
    ASSERT_EQ(received.size(), c.packets);
    for (std::uint32_t i = 0; i < c.packets; ++i) {
      ASSERT_EQ(received[i], dataPacket(first + i)) << "lost or out of order at " << i;
    }
    EXPECT_TRUE(spinUntil([&] { return t.queuedData() == 0; })) << "the queue kept data";
  }
  // A packet that is not held goes as before, on its own.
  ASSERT_TRUE(t.send(Bytes{0xC0, 0x01}, TcpTransport::Kind::Control));
  std::vector<Bytes> received;
  EXPECT_TRUE(spinUntil([&] {
    server.readSome(received);
    return !received.empty();
  })) << "the control packet did not arrive";
  EXPECT_EQ(received, std::vector<Bytes>{Bytes({0xC0, 0x01})});
  // A burst above the high-water mark told the host to hold back, and the drain let it go on.
  const bool aboveHighWater = 100 * (dataPacket(0).size() + 2) > TcpTransport::kHighWater;
  const std::vector<bool> expected =
      aboveHighWater ? std::vector<bool>{true, false} : std::vector<bool>{};
  EXPECT_EQ(host.congestion, expected);
  EXPECT_FALSE(host.failure);
  t.close();
}

TEST_F(ConnectedTransport, AReadAfterAQuietSpellIsAcknowledgedAtOnce) {
  // A server that leaves Nagle's algorithm on (this one does) holds its next small packet until
  // the last is acknowledged. Replying at once to each packet puts the client's socket into the
  // kernel's interactive mode, which delays acknowledgements for a reply to carry them.
  std::vector<Bytes> replies;
  host.onPacket = [&] { t.send(Bytes{0xC0, static_cast<std::uint8_t>(host.packets.size())}); };
  for (std::uint32_t seq = 0; seq < 5; ++seq) {
    server.sendAll(framed(seq, seq + 1));
    ASSERT_TRUE(spinUntil([&] {
      server.readSome(replies);
      return replies.size() > seq;
    })) << "no reply to packet "
        << seq;
    ASSERT_EQ(replies.size(), seq + 1);
    spin(3ms);  // a quiet spell before the next
  }
  // A packet the host does not answer: its read acknowledges it at once, not the kernel's
  // delayed-acknowledgement timer (40 ms and more) or our next packet. The acknowledgement
  // crosses loopback inside the transport's own call, so it is there when the loop returns.
  host.onPacket = nullptr;
  server.sendAll(framed(5, 6));
  ASSERT_TRUE(spinUntil([&] { return host.packets.size() >= 6; })) << "the last packet not read";
  ASSERT_EQ(host.packets.size(), 6u);
  EXPECT_EQ(server.unacknowledged(), 0u);
  EXPECT_EQ(host.packets[5], dataPacket(5));
  EXPECT_FALSE(host.failure);
  t.close();
}

TEST_F(ConnectedTransport, AHandshakesPacketsAreAcknowledgedAtOnceAlsoRightAfterAnotherRead) {
  // A handshake's messages follow each other closely, and what one sets off on our side (a new
  // key's set-up, a handshake step) is costly while the server's next packet waits for our
  // acknowledgement. Two data packets, each answered at once from its delivery, put the
  // socket into the kernel's interactive mode, and each delivery has the server send the next
  // packet, so the reads come well inside the transport's quiet spell. Then a control packet,
  // answered at once as a soft reset is, and a data packet right behind it, as the next ping's
  // reply, which is not answered.
  auto frame = [](const Bytes& p) {
    Bytes stream{static_cast<std::uint8_t>(p.size() >> 8), static_cast<std::uint8_t>(p.size())};
    stream.insert(stream.end(), p.begin(), p.end());
    return stream;
  };
  const Bytes control{opcodeByte(Opcode::ControlV1, 1), 0x01, 0x02, 0x03};
  std::optional<std::uint32_t> unacknowledgedAtControl;
  host.onPacket = [&] {
    switch (host.packets.size()) {
      case 1:
      case 2:
        t.send(Bytes{0xC0, static_cast<std::uint8_t>(host.packets.size())});
        server.sendAll(host.packets.size() == 1 ? framed(1, 2) : frame(control));
        break;
      case 3:
        unacknowledgedAtControl = server.unacknowledged();
        t.send(Bytes{0xC0, 0x03});  // our answer, which puts the socket back into that mode
        server.sendAll(framed(3, 4));
        break;
      default:
        break;
    }
  };
  server.sendAll(framed(0, 1));
  ASSERT_TRUE(spinUntil([&] { return host.packets.size() >= 4; }))
      << host.packets.size() << " of 4 packets read";
  ASSERT_EQ(host.packets.size(), 4u);
  EXPECT_EQ(host.packets[2], control);
  // The control packet is acknowledged by its read before the host saw it, and the data packet
  // after it by its own read: neither by the kernel's delayed-acknowledgement timer nor by our
  // next packet.
  EXPECT_EQ(unacknowledgedAtControl, std::optional<std::uint32_t>(0u));
  EXPECT_EQ(server.unacknowledged(), 0u);
  EXPECT_FALSE(host.failure);
  t.close();
}

// --- Control packets toward a server that stops reading

// Control packets toward a server that reads nothing fill the kernel's buffers, then the queue up
// to its bound; beyond it they are refused (the host counts them, the reliability layer sends
// again). Once the server reads, every packet taken arrives, in order, and the queue takes
// packets again.
TEST_F(ConnectedTransport, BoundsControlTowardAServerThatStopsReading) {
  std::vector<Bytes> accepted;
  int refused = 0;
  std::size_t mostQueued = 0;
  for (std::uint32_t seq = 0; seq < 5000; ++seq) {
    if (t.send(dataPacket(seq), TcpTransport::Kind::Control)) {
      accepted.push_back(dataPacket(seq));
    } else {
      ++refused;
    }
    mostQueued = std::max(mostQueued, t.queuedControl());
    io.restart();
    io.poll();
  }
  EXPECT_GT(refused, 0);
  EXPECT_LE(mostQueued, TcpTransport::kMaxControl);
  EXPECT_GT(t.queuedControl(), TcpTransport::kMaxControl - 1402);

  std::vector<Bytes> received;
  const auto allTaken = [&] {
    server.readSome(received);
    return received.size() >= accepted.size() && t.queuedControl() == 0;
  };
  EXPECT_TRUE(spinUntil(allTaken))
      << "the server received " << received.size() << " of " << accepted.size()
      << " packets; still queued " << t.queuedControl() << " bytes";
  EXPECT_EQ(received, accepted);
  EXPECT_EQ(t.queuedControl(), 0u);
  ASSERT_TRUE(t.send(Bytes{0xC0, 0x01}, TcpTransport::Kind::Control));
  received.clear();
  EXPECT_TRUE(spinUntil([&] {
    server.readSome(received);
    return !received.empty();
  })) << "the control packet after the drain did not arrive";
  EXPECT_EQ(received, std::vector<Bytes>{Bytes({0xC0, 0x01})});
  EXPECT_FALSE(host.failure);
  t.close();
}

}  // namespace
}  // namespace ovpn
