/*
 * Drives SSTPPacketBridge between a socket-pair packet flow and a scripted send callback on one
 * io_context. The fixture's send callback records each outbound packet. It can also be held to
 * keep a send in flight, or made to rethrow a set failure. The two report callbacks append
 * "detail:<code>" and "failure", so tests can check both the code and the order of the bridge's
 * failure reports. Tests cover batch limits, outbound filtering, inbound checks, send error codes,
 * and start and stop rules.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "SSTP/SSTPTestBytes.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPPacketBridge.hpp"
#include "TeskCore/sstp/SSTPPacketRuns.hpp"
#include "TeskCore/sstp/SSTPSessionError.hpp"
#include "TeskCore/sstp/SSTPTLSError.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/SocketPairOVPacketFlow.hpp"

namespace tesk {
namespace {

using testing::SocketPairOVPacketFlow;

// A UDP packet of `size` bytes from `source` to `destination` (hex).
sstp::Bytes ipv4(const std::string& source, const std::string& destination, std::size_t size = 28,
                 std::uint8_t marker = 0) {
  // Protocol 17 is UDP; the marker varies a byte so that packets in one batch differ.
  return testing::ipv4Packet(source, destination, 17, size, marker);
}

const std::string kOwn = "0A000002";   // 10.0.0.2, the tunnel's address
const std::string kPeer = "08080808";  // 8.8.8.8

class SSTPPacketBridgeTest : public ::testing::Test {
 protected:
  // Each call replaces the previous bridge. A test can pass `over` to put a wrapping flow, such as
  // SSTPPacketRuns, in front of the socket-pair flow.
  void make(int mtu = 1280, std::shared_ptr<OVPacketFlow> over = nullptr) {
    bridge = SSTPPacketBridge::make(
        io.get_executor(), over ? over : flow, "10.0.0.2", mtu,
        [this](sstp::Bytes packet) -> Async<void> {
          // While held, the callback polls every 1 ms and checks cancellation on each round, so
          // stopping the bridge can end a held send.
          if (holdSends) {
            while (holdSends) {
              co_await checkCancellation();
              asio::steady_timer pause(io, std::chrono::milliseconds(1));
              co_await pause.async_wait(asio::use_awaitable);
            }
          }
          // The failure is thrown after any hold and before recording, so a failed send never
          // appears in `sent`.
          if (sendFailure) std::rethrow_exception(sendFailure);
          sent.push_back(std::move(packet));
        },
        [this] { reports.push_back("failure"); },
        [this](int code) { reports.push_back("detail:" + std::to_string(code)); });
  }

  // Runs ready handlers one at a time, each for up to 2 ms, until `done` holds or the limit
  // passes. The final assertion turns a timeout into a test failure instead of a hang.
  void pumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // run_one_for leaves the context stopped once it runs out of work, so it must be restarted
      // before each round.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(done());
  }

  asio::io_context io;
  std::shared_ptr<SocketPairOVPacketFlow> flow = std::make_shared<SocketPairOVPacketFlow>();
  std::shared_ptr<SSTPPacketBridge> bridge;
  std::vector<sstp::Bytes> sent;
  std::vector<std::string> reports;
  std::atomic<bool> holdSends{false};
  std::exception_ptr sendFailure;
};

TEST_F(SSTPPacketBridgeTest, BatchOf256IsSentAndTheNextReadWaitsForIt) {
  make();
  bridge->start();
  OVPacketFlow::Packets batch;
  for (int i = 0; i < 256; ++i)
    batch.push_back(ipv4(kOwn, kPeer, 28, static_cast<std::uint8_t>(i)));
  // The hold is set before delivery so that the whole batch is still in flight when the test
  // checks whether a reader is armed.
  holdSends = true;
  // Each packet is paired with protocol 2, the value these tests give IPv4 packets.
  ASSERT_TRUE(flow->deliver(batch, OVPacketFlow::Protocols(256, 2)));
  testing::drain(io);
  // While the batch is in flight no reader is armed.
  EXPECT_FALSE(flow->waitArmed(std::chrono::milliseconds(50)));
  holdSends = false;
  pumpUntil([&] { return sent.size() == 256; });
  EXPECT_EQ(sent.front(), batch.front());
  EXPECT_EQ(sent.back(), batch.back());
  // Once all 256 packets have gone out, the bridge reads the flow again.
  EXPECT_TRUE(flow->waitArmed());
  EXPECT_TRUE(reports.empty());
}

TEST_F(SSTPPacketBridgeTest, BadBatchesEndTheBridgeWith231) {
  // The first batch is one over the 256 limit; the second has 3 packets but only 2 protocols. Both
  // must end the bridge with code 231 before anything is sent.
  const std::pair<OVPacketFlow::Packets, OVPacketFlow::Protocols> batches[] = {
      {OVPacketFlow::Packets(257, ipv4(kOwn, kPeer)), OVPacketFlow::Protocols(257, 2)},
      {OVPacketFlow::Packets(3, ipv4(kOwn, kPeer)), OVPacketFlow::Protocols(2, 2)},
  };
  for (const auto& [packets, protocols] : batches) {
    reports.clear();
    sent.clear();
    make();
    bridge->start();
    ASSERT_TRUE(flow->deliver(packets, protocols));
    pumpUntil([&] { return reports.size() == 2; });
    // The detail code is reported before the general failure.
    EXPECT_EQ(reports, (std::vector<std::string>{"detail:231", "failure"}));
    EXPECT_TRUE(sent.empty());
    // After ending, the bridge refuses even a valid inbound packet.
    EXPECT_THROW(bridge->deliver(ipv4(kPeer, kOwn)), SSTPSessionError);
  }
}

TEST_F(SSTPPacketBridgeTest, LargeSystemBatchesReachTheBridgeInRunsOf256) {
  // A TUN flow delivers up to 1024 packets at once; split, they all go out in order.
  make(1280, SSTPPacketRuns::make(io.get_executor(), flow, SSTPPacketBridge::maxBatch));
  bridge->start();
  OVPacketFlow::Packets batch;
  for (int i = 0; i < 600; ++i) {
    auto packet = ipv4(kOwn, kPeer, 28, static_cast<std::uint8_t>(i));
    // The marker holds only the low 8 bits of i, so byte 26 carries the high bits to keep all 600
    // packets distinct. For example, i = 300 gives marker 44 and byte 26 = 1.
    packet[26] = static_cast<std::uint8_t>(i >> 8);
    batch.push_back(std::move(packet));
  }
  holdSends = true;
  ASSERT_TRUE(flow->deliver(batch, OVPacketFlow::Protocols(600, 2)));
  testing::drain(io);
  // The system flow is read again only once the whole batch went out.
  EXPECT_FALSE(flow->waitArmed(std::chrono::milliseconds(50)));
  holdSends = false;
  pumpUntil([&] { return sent.size() == 600; });
  EXPECT_EQ(sent, batch);
  EXPECT_TRUE(flow->waitArmed());
  EXPECT_TRUE(reports.empty());

  // A batch whose lists differ is passed on whole, and the bridge refuses it.
  ASSERT_TRUE(flow->deliver(OVPacketFlow::Packets(300, ipv4(kOwn, kPeer)),
                            OVPacketFlow::Protocols(299, 2)));
  pumpUntil([&] { return reports.size() == 2; });
  EXPECT_EQ(reports, (std::vector<std::string>{"detail:231", "failure"}));
  EXPECT_EQ(sent.size(), 600u);
}

TEST_F(SSTPPacketBridgeTest, OnlyIPv4FromTheTunnelWithinTheMTUGoesOut) {
  make(1280);
  bridge->start();
  const auto good = ipv4(kOwn, kPeer);
  ASSERT_TRUE(flow->deliver({sstp::Bytes(40, 0x60), ipv4(kOwn, kPeer, 1281),
                             ipv4("0A000003", kPeer), good, sstp::Bytes(10, 1)},
                            {30, 2, 2, 2, 2}));
  pumpUntil([&] { return !sent.empty(); });
  EXPECT_EQ(sent, (std::vector<sstp::Bytes>{good}));
  // A batch of only IPv6 sends nothing and the next read follows.
  ASSERT_TRUE(flow->deliver({sstp::Bytes(40, 0x60)}, {30}));
  pumpUntil([&] { return flow->waitArmed(std::chrono::milliseconds(1)); });
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(reports.empty());
}

TEST_F(SSTPPacketBridgeTest, InboundChecks) {
  make(1280);
  bridge->start();
  // Inbound packets are checked against 1500, not the bridge's MTU.
  const auto big = ipv4(kPeer, kOwn, 1400);
  EXPECT_NO_THROW(bridge->deliver(big));
  EXPECT_EQ(flow->receive(), big);
  auto badSum = ipv4(kPeer, kOwn);
  // Byte 11 is the low byte of the IPv4 header checksum; flipping one bit makes the checksum
  // wrong.
  badSum[11] ^= 1;
  EXPECT_THROW(bridge->deliver(badSum), SSTPPPPError);
  pumpUntil([&] { return reports.size() == 2; });
  EXPECT_EQ(reports, (std::vector<std::string>{"detail:232", "failure"}));
  // After a failure, the bridge refuses even a packet that passed earlier.
  EXPECT_THROW(bridge->deliver(big), SSTPSessionError);
  testing::drain(io);
  // Draining shows that the bridge reports only once.
  EXPECT_EQ(reports.size(), 2u);

  reports.clear();
  flow = std::make_shared<SocketPairOVPacketFlow>();
  make(1280);
  bridge->start();
  EXPECT_THROW(bridge->deliver(ipv4(kPeer, "0A000009")), SSTPPPPError);
  flow->acceptWrites = false;
  pumpUntil([&] { return reports.size() == 2; });
  EXPECT_EQ(reports.front(), "detail:232");
}

TEST_F(SSTPPacketBridgeTest, RefusedWriteEndsWith232) {
  make();
  bridge->start();
  // A refused write throws SSTPSessionError at once, while code 232 and the failure are reported
  // asynchronously.
  flow->acceptWrites = false;
  EXPECT_THROW(bridge->deliver(ipv4(kPeer, kOwn)), SSTPSessionError);
  pumpUntil([&] { return reports.size() == 2; });
  EXPECT_EQ(reports, (std::vector<std::string>{"detail:232", "failure"}));
}

TEST_F(SSTPPacketBridgeTest, SendFailuresReportTheirCodeOnce) {
  // Each send error maps to its own code: TLS backpressure 241, TLS closed 240, session closed
  // 234.
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {std::make_exception_ptr(SSTPTLSError(SSTPTLSError::backpressure)), "detail:241"},
      {std::make_exception_ptr(SSTPTLSError(SSTPTLSError::closed)), "detail:240"},
      {std::make_exception_ptr(SSTPSessionError(SSTPSessionError::closed)), "detail:234"},
  };
  for (const auto& [error, detail] : cases) {
    reports.clear();
    sent.clear();
    make();
    sendFailure = error;
    bridge->start();
    // Two packets both fail to send, yet exactly one detail and one failure must be reported.
    ASSERT_TRUE(flow->deliver({ipv4(kOwn, kPeer), ipv4(kOwn, kPeer)}, {2, 2}));
    pumpUntil([&] { return reports.size() == 2; });
    testing::drain(io);
    EXPECT_EQ(reports, (std::vector<std::string>{detail, "failure"}));
  }
}

TEST_F(SSTPPacketBridgeTest, StopDuringASendReportsNothingAndStartIsOnce) {
  make();
  bridge->start();
  // A second start on the same bridge is refused.
  EXPECT_THROW(bridge->start(), SSTPSessionError);
  holdSends = true;
  ASSERT_TRUE(flow->deliver({ipv4(kOwn, kPeer)}, {2}));
  testing::drain(io);
  // Stopping while a send is held reports nothing and sends nothing.
  testing::runAsync(io, bridge->stopAndWait());
  testing::drain(io);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_THROW(bridge->deliver(ipv4(kPeer, kOwn)), SSTPSessionError);

  make();
  // A bridge stopped before it starts can never be started.
  bridge->stop();
  EXPECT_THROW(bridge->start(), SSTPSessionError);
  // An MTU of 575, and the loopback address as the tunnel address, are each refused when the
  // bridge is made.
  EXPECT_THROW(SSTPPacketBridge::make(io.get_executor(), flow, "10.0.0.2", 575, {}, {}, {}),
               SSTPPPPError);
  EXPECT_THROW(SSTPPacketBridge::make(io.get_executor(), flow, "127.0.0.1", 1500, {}, {}, {}),
               SSTPPPPError);
}

}  // namespace
}  // namespace tesk
