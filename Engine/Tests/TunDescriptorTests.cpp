#include "ovpn/TunDescriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "ovpn/TunPacketCodec.hpp"

namespace ovpn {
namespace {

using namespace std::chrono_literals;

// The smallest whole IPv4 packet (its 20-byte header), `tag` as its second byte.
Bytes ip4(std::uint8_t tag) {
  Bytes out(20, 0);
  out[0] = 0x45;
  out[1] = tag;
  return out;
}

struct RecordingHost : TunHost {
  std::vector<Bytes> packets;
  int malformed = 0;
  int dropped = 0;
  int failures = 0;
  void tunPacket(ByteView p) override { packets.emplace_back(p.begin(), p.end()); }
  void tunMalformed() override { ++malformed; }
  void tunDropped() override { ++dropped; }
  int oversize = 0;
  void tunOversize() override { ++oversize; }
  std::vector<bool> congestion;  // every change, in order
  void tunCongested(bool c) override { congestion.push_back(c); }
  void tunFailed(Failure, const std::string&) override { ++failures; }
  int written = 0;
  void tunWritten() override { ++written; }
};

class TunDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  }
  void TearDown() override {
    // Let cancelled waits finish before the loop goes away.
    runReady();
    ::close(sv[0]);
    ::close(sv[1]);
  }
  void send(const Bytes& d) { ASSERT_EQ(::send(sv[1], d.data(), d.size(), 0), ssize_t(d.size())); }
  void runFor(std::chrono::milliseconds ms) {
    io.restart();
    io.run_for(ms);
  }
  // Runs every handler that is ready, and what those make ready in turn: for what is already
  // posted (a write's flush), where a run for some milliseconds would depend on whether this
  // thread got a CPU within them.
  void runReady() {
    io.restart();
    io.poll();
  }

  int sv[2];
  asio::io_context io;
  RecordingHost host;
};

TEST_F(TunDescriptorTest, PassesFramedPacketsAndCountsMalformedOnes) {
  TunDescriptor tun(io, host, sv[0]);
  tun.start();
  Bytes v4 = ip4(1);
  send(*TunPacketCodec::encode(v4));
  send({0, 0, 0, 10, 0x60});          // Linux's own AF_INET6 value is not the wire's
  send({0, 0, 0, 2});                 // header only
  send({0, 0, 0, 2, 0x45, 1, 2, 3});  // a runt: shorter than an IPv4 header
  Bytes v6(40, 9);
  v6[0] = 0x60;
  send(*TunPacketCodec::encode(v6));
  Bytes huge(TunDescriptor::kMaxReadPacket + 1, 0x45);  // framed, but longer than the link carries
  send(*TunPacketCodec::encode(huge));
  Bytes hugeJunk(4 + TunDescriptor::kMaxReadPacket + 1, 0x45);  // too long and not framed
  send(hugeJunk);
  runFor(50ms);
  ASSERT_EQ(host.packets.size(), 2u);
  EXPECT_EQ(host.packets[0], v4);
  EXPECT_EQ(host.packets[1], v6);
  EXPECT_EQ(host.malformed, 4);
  EXPECT_EQ(host.oversize, 1);
  EXPECT_EQ(host.failures, 0);
}

TEST_F(TunDescriptorTest, PacketsOfEveryLengthUpToTheLargestArriveWholeAndInOrder) {
  TunDescriptor tun(io, host, sv[0]);
  tun.start();
  // Around 2 KiB a datagram no longer fits the dense part of its read slot and continues in the
  // slot's spill area; several in one batch, so a mixed-up slot would show.
  const std::size_t lengths[] = {
      20, 1500, 2043, 2044, 2045, 2046, 3000, 4000, 1500, 2045, TunDescriptor::kMaxReadPacket};
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    Bytes packet(lengths[i]);
    for (std::size_t b = 0; b < packet.size(); ++b) {
      packet[b] = static_cast<std::uint8_t>(b * 7 + i);
    }
    packet[0] = 0x45;
    send(*TunPacketCodec::encode(packet));
    sent.push_back(packet);
  }
  runFor(50ms);
  EXPECT_EQ(host.packets, sent);
  EXPECT_EQ(host.malformed + host.oversize + host.failures, 0);
}

TEST_F(TunDescriptorTest, AHostThatFlushesItselfGetsNoFlushOfTheDescriptorsOwnAndHearsOfEach) {
  TunDescriptor tun(io, host, sv[0]);
  Bytes buf(100);
  for (std::uint8_t i = 0; i < 2; ++i) tun.write(ip4(i), true);
  runReady();
  EXPECT_LT(::recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT), 0);  // waits for the host
  EXPECT_EQ(host.written, 0);
  tun.flush();
  EXPECT_EQ(host.written, 1);  // from the flush itself: the far end may relay at once
  for (int i = 0; i < 2; ++i) EXPECT_EQ(::recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT), 24);
  tun.flush();        // nothing queued: nothing to tell
  tun.write(ip4(2));  // the descriptor's own flush after the handler tells it too
  runReady();
  EXPECT_EQ(::recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT), 24);
  EXPECT_EQ(host.written, 2);
}

TEST_F(TunDescriptorTest, ReadNowTakesWhatTheHostJustFedAndTheWaitStillServesWhatFollows) {
  TunDescriptor tun(io, host, sv[0]);
  tun.start();
  runFor(10ms);  // idle: its readiness wait is armed
  struct Case {
    const char* name;
    int fed;
  };
  // More than one batch: the rest comes through the wait, once and in order.
  const Case cases[] = {{"one packet", 1}, {"more than a batch", TunDescriptor::kBatch + 36}};
  std::uint8_t tag = 0;
  std::vector<Bytes> sent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = host.packets.size();
    for (int i = 0; i < c.fed; ++i) {
      sent.push_back(ip4(tag++));
      send(*TunPacketCodec::encode(sent.back()));
    }
    tun.readNow();  // no turn of the loop: the packets arrive from the call
    EXPECT_EQ(host.packets.size() - before,
              static_cast<std::size_t>(std::min(c.fed, TunDescriptor::kBatch)));
    runFor(50ms);
    EXPECT_EQ(host.packets, sent);
  }
  sent.push_back(ip4(tag++));
  send(*TunPacketCodec::encode(sent.back()));  // not fed: the wait alone brings it
  runFor(50ms);
  EXPECT_EQ(host.packets, sent);
  tun.pause();
  send(*TunPacketCodec::encode(ip4(tag)));
  tun.readNow();  // paused: the packet stays in the socket
  EXPECT_EQ(host.packets, sent);
  EXPECT_EQ(host.malformed + host.oversize + host.failures, 0);
}

TEST_F(TunDescriptorTest, AFullSocketHoldsWritesBackInOrderAndDropsOnlyBeyondItsBound) {
  TunDescriptor tun(io, host, sv[0]);
  // Sequence-numbered packets; the peer reads nothing until the socket is full.
  auto packet = [](std::uint32_t seq) {
    Bytes p(1400, 0x45);
    for (int i = 0; i < 4; ++i)
      p[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    return p;
  };
  std::uint32_t written = 0;
  while (host.congestion.empty() && written < 100000) tun.write(packet(written++));
  ASSERT_EQ(host.congestion, std::vector<bool>{true});
  EXPECT_TRUE(tun.congested());
  // A host that stops at once still has the rest of its read to hand over: queued, not lost.
  for (int i = 0; i < 100; ++i) tun.write(packet(written++));
  EXPECT_EQ(host.dropped, 0);

  // The reader drains the socket; every packet arrives once, in order, framed.
  std::uint32_t next = 0;
  Bytes buf(2000);
  for (int rounds = 0; rounds < 200 && next < written; ++rounds) {
    ssize_t n;
    while ((n = ::recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
      ASSERT_EQ(n, 1404);
      ASSERT_EQ(Bytes(buf.begin(), buf.begin() + 4), (Bytes{0, 0, 0, 2}));
      const std::uint32_t seq = std::uint32_t(buf[8]) << 24 | std::uint32_t(buf[9]) << 16 |
                                std::uint32_t(buf[10]) << 8 | buf[11];
      ASSERT_EQ(seq, next);
      ++next;
    }
    runFor(2ms);
  }
  EXPECT_EQ(next, written);
  EXPECT_EQ(host.congestion, (std::vector<bool>{true, false}));
  EXPECT_FALSE(tun.congested());
  EXPECT_EQ(host.dropped, 0);
  EXPECT_EQ(host.failures, 0);

  // A host that keeps producing while congested loses only what exceeds the bound.
  while (!tun.congested()) tun.write(packet(written++));
  for (std::size_t i = 0; i < TunDescriptor::kMaxQueued + 10; ++i) tun.write(packet(written++));
  EXPECT_GE(host.dropped, 10);
  // Plus what of one batch waited when congestion began.
  EXPECT_LE(host.dropped, 10 + TunDescriptor::kBatch);
  EXPECT_EQ(host.failures, 0);
}

TEST_F(TunDescriptorTest, WritesOfOneHandlerLeaveTogetherInOrder) {
  TunDescriptor tun(io, host, sv[0]);
  for (std::uint8_t i = 0; i < 3; ++i) {
    tun.write(ip4(i));
    // A runt from the server between them is dropped and counted; the others go on.
    tun.write(Bytes(10, 0x45));
  }
  Bytes buf(100);
  EXPECT_LT(::recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT), 0);  // not before the handler ends
  runReady();
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_EQ(::recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT), 24);
    Bytes expected = {0, 0, 0, 2};
    const Bytes packet = ip4(i);
    expected.insert(expected.end(), packet.begin(), packet.end());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 24), expected);
  }
  EXPECT_LT(::recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT), 0);
  EXPECT_EQ(host.malformed, 3);
  tun.write(Bytes{0x20, 1});  // neither IPv4 nor IPv6
  EXPECT_EQ(host.malformed, 4);
  EXPECT_EQ(host.failures, 0);
}

TEST_F(TunDescriptorTest, PausedItLeavesPacketsInTheSocketUntilResumed) {
  struct PausingHost : RecordingHost {
    TunDescriptor* tun = nullptr;
    void tunPacket(ByteView p) override {
      RecordingHost::tunPacket(p);
      if (packets.size() == 2) tun->pause();  // as a congested link does, mid-batch
    }
  } pausing;
  TunDescriptor tun(io, pausing, sv[0]);
  pausing.tun = &tun;
  tun.start();
  for (std::uint8_t i = 0; i < 3; ++i) send(*TunPacketCodec::encode(ip4(i)));
  runFor(50ms);
  // The batch already read is delivered; nothing is read after the pause.
  EXPECT_EQ(pausing.packets.size(), 3u);
  EXPECT_TRUE(tun.paused());
  for (std::uint8_t i = 3; i < 5; ++i) send(*TunPacketCodec::encode(ip4(i)));
  runFor(50ms);
  EXPECT_EQ(pausing.packets.size(), 3u);
  tun.resume();
  tun.resume();  // a second resume arms no second wait
  runFor(50ms);
  ASSERT_EQ(pausing.packets.size(), 5u);
  EXPECT_EQ(pausing.packets[4], ip4(4));
  send(*TunPacketCodec::encode(ip4(5)));
  runFor(50ms);
  EXPECT_EQ(pausing.packets.size(), 6u);
}

TEST_F(TunDescriptorTest, BorrowsTheDescriptorAndNeverClosesIt) {
  {
    TunDescriptor tun(io, host, sv[0]);
    tun.start();
    runFor(10ms);
    tun.stop();
  }
  EXPECT_NE(::fcntl(sv[0], F_GETFD), -1);
  send(*TunPacketCodec::encode(ip4(0)));  // the pair still works
}

}  // namespace
}  // namespace ovpn
