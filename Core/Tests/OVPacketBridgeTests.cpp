// The packet codec and the packet bridge over a real socket pair and a socket-pair flow.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "OVPacketBridgeFixture.hpp"
#include "TeskCore/openvpn/OVPacketCodec.hpp"

namespace tesk::testing {
namespace {

TEST(OVPacketBridge, RelaysBothWaysWithIPv6AsFamily30AndCountsPacketBytes) {
  BridgeFixture f;
  ASSERT_GE(f.engine, 0);
  EXPECT_FALSE(f.bridge->traffic(attempt).has_value());
  f.bridge->start();
  EXPECT_EQ(f.bridge->traffic(attempt), OVTrafficSnapshot(attempt, 0, 0));
  bool served = false;
  f.loop.run([&] { served = f.bridge->serveOn(f.loop); });
  ASSERT_TRUE(served);

  // System to engine: a raw IPv6 packet arrives framed with family 30 (not Linux's 10).
  f.flow->inject(packet(0x60, 100));
  const auto datagram = receiveDatagram(f.engine);
  ASSERT_TRUE(datagram.has_value());
  ASSERT_EQ(datagram->size(), 104u);
  EXPECT_EQ(Bytes(datagram->begin(), datagram->begin() + 4), (Bytes{0, 0, 0, 30}));
  f.flow->inject(packet(0x45, 60));
  const auto v4 = receiveDatagram(f.engine);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(Bytes(v4->begin(), v4->begin() + 4), (Bytes{0, 0, 0, 2}));

  // Engine to system: the header is taken off and the family becomes the protocol number.
  f.sendFromEngine(OVPacketCodec::encode(packet(0x60, 80), 30));
  f.sendFromEngine(OVPacketCodec::encode(packet(0x45, 40), 2));
  EXPECT_EQ(f.flow->receive(), packet(0x60, 80));
  EXPECT_EQ(f.flow->receive(), packet(0x45, 40));
  ASSERT_TRUE(waitFor([&] { return f.flow->writtenProtocols().size() == 2; }));
  EXPECT_EQ(f.flow->writtenProtocols(), (std::vector<std::int32_t>{30, 2}));
  ASSERT_TRUE(waitFor([&] { return f.bridge->traffic(attempt)->downloadedBytes == 120; }));
  EXPECT_EQ(f.bridge->traffic(attempt), OVTrafficSnapshot(attempt, 160, 120));
  EXPECT_EQ(f.bridge->traffic(attempt)->schema, 1);
  EXPECT_EQ(f.failures.load(), 0);
}

TEST(OVPacketBridge, MovesPacketsInBatchesBothWays) {
  BridgeFixture f;

  // Toward the flow: datagrams already queued when relaying begins are read and written to the
  // flow up to a batch (maxDatagramsPerEvent) at a time, not one per call.
  constexpr std::size_t towardFlow = 150;
  std::uint64_t downloaded = 0;
  for (std::size_t i = 0; i < towardFlow; ++i) {
    const auto [bytes, family] = numbered(i);
    f.sendFromEngine(OVPacketCodec::encode(bytes, family));
    downloaded += bytes.size();
  }
  f.serve();
  for (std::size_t i = 0; i < towardFlow; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(f.flow->receive(), numbered(i).first);
  }
  EXPECT_EQ(f.flow->writtenProtocols().size(), towardFlow);
  const auto sizes = f.flow->writtenBatchSizes();
  ASSERT_FALSE(sizes.empty());
  // Everything was waiting, so the first read fills a whole batch.
  EXPECT_EQ(sizes.front(), std::size_t(OVPacketBridge::maxDatagramsPerEvent));
  EXPECT_LE(sizes.size(), towardFlow / OVPacketBridge::maxDatagramsPerEvent + 3);
  std::size_t total = 0;
  for (const std::size_t size : sizes) {
    EXPECT_LE(size, std::size_t(OVPacketBridge::maxDatagramsPerEvent));
    total += size;
  }
  EXPECT_EQ(total, towardFlow);

  // Toward the engine: one flow batch of 200 packets arrives as 200 framed datagrams, in order.
  constexpr std::size_t towardEngine = 200;
  OVPacketFlow::Packets packets;
  OVPacketFlow::Protocols protocols;
  std::uint64_t uploaded = 0;
  for (std::size_t i = 0; i < towardEngine; ++i) {
    auto [bytes, family] = numbered(i);
    uploaded += bytes.size();
    packets.push_back(std::move(bytes));
    protocols.push_back(family);
  }
  f.flow->queueForRead(packets, protocols);
  for (std::size_t i = 0; i < towardEngine; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(receiveDatagram(f.engine), OVPacketCodec::encode(packets[i], protocols[i]));
  }
  f.loop.settle();
  EXPECT_FALSE(receiveDatagram(f.engine, 0).has_value());
  // The batch was handled whole and the flow is read again.
  EXPECT_TRUE(f.loop.watching(f.flow->readinessDescriptor()));
  f.flow->inject(packet(0x45, 20));
  EXPECT_EQ(receiveDatagram(f.engine), OVPacketCodec::encode(packet(0x45, 20), 2));
  EXPECT_EQ(f.bridge->traffic(attempt), OVTrafficSnapshot(attempt, uploaded + 20, downloaded));
  EXPECT_EQ(f.failures.load(), 0);
}

TEST(OVPacketBridge, PacketsOfAnyLengthFromTheEngineReachTheFlowWholeAndInOrder) {
  BridgeFixture f;
  // Lengths on both sides of 2 KiB, where a read slot's first part ends, up to the largest; all
  // waiting at once, so they share one read.
  const std::size_t lengths[] = {20,   1500, 2043, 2044, 2045,
                                 2046, 9000, 1500, 2045, OVPacketCodec::maxPacketBytes};
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    Bytes bytes(lengths[i]);
    for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<std::uint8_t>(b * 7 + i);
    bytes[0] = 0x45;
    f.sendFromEngine(OVPacketCodec::encode(bytes, 2));
    sent.push_back(bytes);
  }
  f.serve();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(f.flow->receive(), sent[i]);
  }
  EXPECT_EQ(f.failures.load(), 0);
}

TEST(OVPacketBridge, ABatchTheEngineTakesWholeIsHandedOnInTheLoopsTurn) {
  BridgeFixture f;
  f.serve();
  // As on an idle stream: a packet or a few, each time after the last went. The loop's thread
  // reads them from the flow and puts them in the engine's socket, and still watches the flow
  // after (it stops only while the engine's socket is full).
  std::uint64_t uploaded = 0;
  std::size_t next = 1;
  for (const std::size_t count : {1, 3}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<Bytes, std::int32_t>> sent;
    for (std::size_t i = 0; i < count; ++i) sent.push_back(numbered(next++));
    for (const auto& [bytes, family] : sent) {
      f.flow->inject(bytes);
      uploaded += bytes.size();
    }
    for (const auto& [bytes, family] : sent) {
      EXPECT_EQ(receiveDatagram(f.engine), OVPacketCodec::encode(bytes, family));
    }
    EXPECT_EQ(f.flow->readingThread(), f.loop.id());
    EXPECT_TRUE(f.loop.watching(f.flow->readinessDescriptor()));
  }
  EXPECT_EQ(f.bridge->traffic(attempt), OVTrafficSnapshot(attempt, uploaded, 0));
  EXPECT_FALSE(f.flow->armed());

  // Once closed, a packet that arrives in the flow is left there and the flow is no longer
  // watched, though the loop still serves: it takes the packet itself, so it was there to take.
  f.bridge->closeAfterEngineStopped();
  f.flow->inject(packet(0x45, 20));
  f.loop.settle();
  EXPECT_FALSE(f.loop.watching(f.flow->readinessDescriptor()));
  OVPacketFlow::Packets left;
  OVPacketFlow::Protocols leftProtocols;
  ASSERT_TRUE(f.flow->readWaiting(left, leftProtocols));
  EXPECT_EQ(left, OVPacketFlow::Packets{packet(0x45, 20)});
  EXPECT_EQ(f.failures.load(), 0);
}

TEST(OVPacketBridge, EveryRelayFailureIsReportedExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(BridgeFixture&)> trigger;
  };
  const std::vector<Case> cases = {
      {"unknown family",
       [](BridgeFixture& f) {
         f.sendFromEngine({0, 0, 0, 10, 0x60});
       }},
      {"version nibble against the family",
       [](BridgeFixture& f) {
         f.sendFromEngine({0, 0, 0, 2, 0x60});
       }},
      {"header only",
       [](BridgeFixture& f) {
         f.sendFromEngine({0, 0, 0, 2});
       }},
      {"flow refuses the write",
       [](BridgeFixture& f) {
         f.flow->acceptWrites = false;
         f.sendFromEngine(OVPacketCodec::encode(packet(0x45, 20), 2));
       }},
      {"batch of 1025 packets",
       [](BridgeFixture& f) {
         f.flow->queueForRead(OVPacketFlow::Packets(1025, Bytes{0x45}),
                              OVPacketFlow::Protocols(1025, 2));
       }},
      {"lists of different lengths",
       [](BridgeFixture& f) { f.flow->queueForRead(OVPacketFlow::Packets(2, Bytes{0x45}), {2}); }},
      {"unframeable packet from the system",
       [](BridgeFixture& f) { f.flow->queueForRead({Bytes{0x45}}, {30}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture f;
    f.serve();
    c.trigger(f);
    f.expectFailedOnce([&] {
      f.sendFromEngine({});
      f.flow->queueForRead({Bytes{0x45}}, {30});
    });
    // Reported on a thread of its own, not the loop's.
    EXPECT_NE(f.failureThread, f.loop.id());
    EXPECT_NE(f.failureThread, std::thread::id());
    // The descriptors stay open after a failure, until the close.
    EXPECT_EQ(f.bridge->engineDescriptor(), f.engine);
    f.bridge->closeAfterEngineStopped();
    f.bridge.reset();
    EXPECT_EQ(f.failures.load(), 1);
  }
}

TEST(OVPacketBridge, RuntsFromTheEngineAreDroppedAndCountedAndTheRestGoesOn) {
  BridgeFixture f;
  f.serve();
  // A 10-byte IPv4 packet, an empty datagram and a 39-byte IPv6 one between whole packets.
  f.sendFromEngine(OVPacketCodec::encode(packet(0x45, 40), 2));
  f.sendFromEngine({0, 0, 0, 2, 0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  f.sendFromEngine({});
  Bytes runt6 = {0, 0, 0, 30};
  const Bytes short6 = packet(0x60, 39);
  runt6.insert(runt6.end(), short6.begin(), short6.end());
  f.sendFromEngine(runt6);
  f.sendFromEngine(OVPacketCodec::encode(packet(0x60, 80), 30));
  EXPECT_EQ(f.flow->receive(), packet(0x45, 40));
  EXPECT_EQ(f.flow->receive(), packet(0x60, 80));
  ASSERT_TRUE(waitFor([&] { return f.bridge->droppedRunts() == 3; }));
  ASSERT_TRUE(waitFor([&] { return f.bridge->traffic(attempt)->downloadedBytes == 120; }));
  // Still relaying both ways.
  f.flow->inject(packet(0x45, 20));
  EXPECT_TRUE(receiveDatagram(f.engine).has_value());
  f.sendFromEngine(OVPacketCodec::encode(packet(0x45, 20), 2));
  EXPECT_EQ(f.flow->receive(), packet(0x45, 20));
  EXPECT_EQ(f.failures.load(), 0);
}

TEST(OVPacketBridge, CongestionTowardTheEngineHoldsTheFlowBackAndLosesNothing) {
  BridgeFixture f;
  f.serve();
  // One batch larger than the engine's socket holds while the engine reads nothing.
  constexpr std::size_t count = 1024;
  constexpr std::size_t size = 1000;
  OVPacketFlow::Packets packets;
  for (std::size_t i = 0; i < count; ++i) packets.push_back(counted(i, size));
  f.flow->queueForRead(packets, OVPacketFlow::Protocols(count, 2));
  // The rest of the batch waits in the bridge until the engine's socket has room, and the flow
  // is not read meanwhile... The batch did begin to go out, and the same watching() sees the
  // flow read again once the engine reads (below).
  ASSERT_TRUE(f.loop.waitWritableAsked());
  const auto held = f.bridge->traffic(attempt);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(f.loop.watching(f.flow->readinessDescriptor()));
  EXPECT_GT(held->uploadedBytes, 0u);
  EXPECT_LT(held->uploadedBytes, count * size);
  // ...while the other direction keeps moving.
  f.sendFromEngine(OVPacketCodec::encode(packet(0x45, 40), 2));
  EXPECT_EQ(f.flow->receive(), packet(0x45, 40));

  // Once the engine reads, every packet arrives, once and in order, and the flow is read again.
  expectAllInOrder(f.engine, count, size);
  EXPECT_TRUE(waitFor([&] { return f.loop.watching(f.flow->readinessDescriptor()); }));
  EXPECT_EQ(f.bridge->traffic(attempt)->uploadedBytes, count * size);
  EXPECT_EQ(f.failures.load(), 0);
  f.flow->inject(packet(0x45, 20));
  EXPECT_TRUE(receiveDatagram(f.engine).has_value());
}

// --- Datagrams from the engine longer than any packet

// One datagram too long for any packet is one bad packet, like a runt: dropped and counted with
// the runts, and the packets around it are relayed both ways as before.
TEST(OVPacketBridgeOversize, ADatagramLongerThanAnyPacketIsDroppedAndCountedAndTheRestGoesOn) {
  BridgeFixture f;
  f.serve();
  Bytes oversize = {0, 0, 0, 2};
  const Bytes longest = packet(0x45, OVPacketCodec::maxPacketBytes + 1);
  oversize.insert(oversize.end(), longest.begin(), longest.end());
  f.sendFromEngine(OVPacketCodec::encode(packet(0x45, 40), 2));
  f.sendFromEngine(oversize);
  f.sendFromEngine(OVPacketCodec::encode(packet(0x45, OVPacketCodec::maxPacketBytes), 2));
  EXPECT_EQ(f.flow->receive(), packet(0x45, 40));
  EXPECT_EQ(f.flow->receive(), packet(0x45, OVPacketCodec::maxPacketBytes));
  ASSERT_TRUE(waitFor([&] { return f.bridge->droppedRunts() == 1; }));
  f.flow->inject(packet(0x45, 20));
  EXPECT_TRUE(receiveDatagram(f.engine).has_value());
  f.sendFromEngine(OVPacketCodec::encode(packet(0x45, 20), 2));
  EXPECT_EQ(f.flow->receive(), packet(0x45, 20));
  EXPECT_EQ(f.failures.load(), 0);
}

}  // namespace
}  // namespace tesk::testing
