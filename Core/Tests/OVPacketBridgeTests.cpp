// The packet codec and the packet bridge over a real socket pair and a socket-pair flow.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVPacketBridge.hpp"
#include "TeskCore/openvpn/OVPacketCodec.hpp"
#include "Testing/PollLoop.hpp"
#include "Testing/SocketPairOVPacketFlow.hpp"

namespace tesk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::PollLoop;
using testing::SocketPairOVPacketFlow;

const std::string attempt = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

Bytes packet(std::uint8_t first, std::size_t size) {
  Bytes out(size, 0xAB);
  out[0] = first;
  return out;
}

bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::optional<Bytes> receiveDatagram(int fd, int timeoutMs = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
  Bytes buffer(70000);
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

void expectInvalid(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "accepted";
  } catch (const OVFailure& failure) {
    EXPECT_EQ(failure.kind(), OVFailure::Kind::invalidMaterial);
  }
}

TEST(OVPacketCodec, FramesOnePacketBehindTheFamilyNumber) {
  const auto datagram = OVPacketCodec::encode(packet(0x60, 65535), 30);
  ASSERT_EQ(datagram.size(), 65539u);
  EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 5), (Bytes{0, 0, 0, 0x1E, 0x60}));
  const auto [decoded, family] = OVPacketCodec::decode(datagram);
  EXPECT_EQ(family, 30);
  EXPECT_EQ(decoded, packet(0x60, 65535));

  // The smallest packets are the fixed headers; anything shorter is a runt.
  for (const auto& [family, first, size] : {std::tuple{2, 0x45, 20}, std::tuple{30, 0x60, 40}}) {
    Bytes datagram = {0, 0, 0, static_cast<std::uint8_t>(family)};
    const Bytes smallest = packet(static_cast<std::uint8_t>(first), static_cast<std::size_t>(size));
    datagram.insert(datagram.end(), smallest.begin(), smallest.end());
    EXPECT_EQ(OVPacketCodec::decode(datagram).first, smallest);
    EXPECT_FALSE(OVPacketCodec::isRunt(datagram));
    datagram.pop_back();
    EXPECT_TRUE(OVPacketCodec::isRunt(datagram));
    expectInvalid([&] { (void)OVPacketCodec::decode(datagram); });
    expectInvalid(
        [&] { (void)OVPacketCodec::encode(Bytes(datagram.begin() + 4, datagram.end()), family); });
  }
  EXPECT_TRUE(OVPacketCodec::isRunt(Bytes{0, 0, 0, 2, 0x45}));
  EXPECT_FALSE(OVPacketCodec::isRunt(Bytes{0, 0, 0, 2}));            // no packet: framing fault
  EXPECT_FALSE(OVPacketCodec::isRunt(Bytes{0, 0, 0, 30, 0x45, 0}));  // version against family
  EXPECT_FALSE(OVPacketCodec::isRunt(Bytes{0, 0, 0, 10, 0x60, 0}));  // unknown family

  expectInvalid([] { (void)OVPacketCodec::decode(Bytes{0, 0, 0, 2}); });
  expectInvalid([] { (void)OVPacketCodec::decode(Bytes(65540, 0x45)); });
  expectInvalid([] { (void)OVPacketCodec::decode(Bytes{0, 0, 0, 30, 0x45}); });
  expectInvalid([] { (void)OVPacketCodec::decode(Bytes{0, 0, 0, 10, 0x60}); });
  expectInvalid([] { (void)OVPacketCodec::decode(Bytes{0, 0, 1, 2, 0x45}); });
  expectInvalid([] { (void)OVPacketCodec::encode(Bytes{}, 2); });
  expectInvalid([] { (void)OVPacketCodec::encode(packet(0x60, 65536), 30); });
  expectInvalid([] { (void)OVPacketCodec::encode(Bytes{0x45}, 0); });
  expectInvalid([] { (void)OVPacketCodec::encode(Bytes{0x45}, 10); });  // Linux's AF_INET6
  expectInvalid([] { (void)OVPacketCodec::encode(Bytes{0x60}, 2); });
}

// A bridge over a socket-pair flow, and the loop that serves it as the engine's would (declared
// after the bridge: it stops serving before the bridge goes).
struct BridgeFixture {
  std::shared_ptr<SocketPairOVPacketFlow> flow = std::make_shared<SocketPairOVPacketFlow>();
  std::atomic<int> failures{0};
  std::thread::id failureThread;  // written before failures counts up
  std::unique_ptr<OVPacketBridge> bridge = std::make_unique<OVPacketBridge>(flow, [this] {
    failureThread = std::this_thread::get_id();
    ++failures;
  });
  int engine = bridge->engineDescriptor();
  PollLoop loop;

  // Arms the bridge and serves it on the loop.
  void serve() {
    bridge->start();
    bool served = false;
    loop.run([&] { served = bridge->serveOn(loop); });
    ASSERT_TRUE(served);
  }
  void sendFromEngine(const Bytes& datagram) const {
    ASSERT_EQ(::send(engine, datagram.data(), datagram.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(datagram.size()));
  }
  // Waits for the one failure report, then offers `again` (inputs that report a failure on a
  // bridge that is still relaying: the cases' own triggers) and makes sure no second report
  // follows. The loop has acted on them once it has settled; a report it started then would have
  // ended by the time the bridge is gone (its destructor waits for the reporting thread).
  void expectFailedOnce(const std::function<void()>& again) {
    ASSERT_TRUE(waitFor([&] { return failures.load() == 1; }));
    EXPECT_FALSE(bridge->traffic(attempt).has_value());
    again();
    loop.settle();
    EXPECT_FALSE(bridge->traffic(attempt).has_value());
    EXPECT_EQ(failures.load(), 1);
  }
};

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

// Packet `index` of a stream: every third one IPv6, sizes varying, the index in the payload.
std::pair<Bytes, std::int32_t> numbered(std::size_t index) {
  const bool v6 = index % 3 == 0;
  Bytes out = packet(v6 ? 0x60 : 0x45, (v6 ? 40 : 20) + index % 70);
  out[1] = static_cast<std::uint8_t>(index);
  out[2] = static_cast<std::uint8_t>(index >> 8);
  return {out, v6 ? OVPacketCodec::ipv6 : OVPacketCodec::ipv4};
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

// The threads of this process, as /proc/self/task lists them.
std::size_t processThreads() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

TEST(OVPacketBridge, RelaysOnTheServingLoopsThreadAndStartsNoThreadOfItsOwn) {
  auto flow = std::make_shared<SocketPairOVPacketFlow>();
  PollLoop loop;
  const std::size_t before = processThreads();
  {
    // The count sees a thread come: another loop's.
    PollLoop other;
    EXPECT_EQ(processThreads(), before + 1);
  }
  ASSERT_TRUE(waitFor([&] { return processThreads() == before; }));

  OVPacketBridge bridge(flow, [] {});
  bridge.start();
  bool served = false;
  loop.run([&] { served = bridge.serveOn(loop); });
  ASSERT_TRUE(served);
  const int engine = bridge.engineDescriptor();
  flow->inject(packet(0x45, 20));
  EXPECT_TRUE(receiveDatagram(engine).has_value());
  const Bytes down = OVPacketCodec::encode(packet(0x45, 40), 2);
  ASSERT_EQ(::send(engine, down.data(), down.size(), MSG_DONTWAIT), ssize_t(down.size()));
  EXPECT_EQ(flow->receive(), packet(0x45, 40));
  EXPECT_EQ(flow->readingThread(), loop.id());
  EXPECT_EQ(flow->writingThread(), loop.id());
  EXPECT_EQ(processThreads(), before);
  bridge.closeAfterEngineStopped();
  loop.settle();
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

// Packet `index` of a run of IPv4 packets of one size, the index in its second and third bytes.
Bytes counted(std::size_t index, std::size_t size) {
  Bytes p = packet(0x45, size);
  p[1] = static_cast<std::uint8_t>(index);
  p[2] = static_cast<std::uint8_t>(index >> 8);
  return p;
}

// Reads `count` such packets from the engine's end: each arrives, once and in order.
void expectAllInOrder(int engine, std::size_t count, std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto datagram = receiveDatagram(engine);
    ASSERT_TRUE(datagram.has_value()) << "packet " << i << " lost";
    ASSERT_EQ(datagram->size(), 4 + size);
    ASSERT_EQ((*datagram)[5] | (*datagram)[6] << 8, static_cast<int>(i));
  }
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

// The lines of /proc's status file of one of this process's threads.
std::vector<std::string> threadStatus(pid_t task) {
  std::vector<std::string> lines;
  std::ifstream status("/proc/self/task/" + std::to_string(task) + "/status");
  for (std::string line; std::getline(status, line);) lines.push_back(line);
  return lines;
}

// How often the thread has been switched to or from so far; -1 when it cannot be read.
long threadSwitches(pid_t task) {
  const auto lines = threadStatus(task);
  if (lines.empty()) return -1;
  long switches = 0;
  for (const auto& line : lines) {
    if (line.find("ctxt_switches:") == std::string::npos) continue;
    switches += std::stol(line.substr(line.find(':') + 1));
  }
  return switches;
}

// Whether the thread is blocked (the loop's in its poll, once it has nothing left to do).
bool threadAsleep(pid_t task) {
  for (const auto& line : threadStatus(task)) {
    if (line.rfind("State:", 0) == 0) return line.find("S (sleeping)") != std::string::npos;
  }
  return false;
}

TEST(OVPacketBridge, ServedOnALoopIdlePacketsCrossNoOtherThread) {
  BridgeFixture f;
  f.serve();
  EXPECT_FALSE(f.flow->armed());  // the flow's own reader is never used
  bool again = true;
  f.loop.run([&] { again = f.bridge->serveOn(f.loop); });
  EXPECT_FALSE(again);

  // Packets one by one, each after the last arrived, as on an idle tunnel: each is read, relayed
  // and written by the loop's thread, which each one wakes, and which blocks in its poll again
  // once the packet is through (no watch is left that keeps it turning).
  const pid_t task = f.loop.taskID();
  ASSERT_TRUE(waitFor([&] { return threadAsleep(task); }));
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const long before = threadSwitches(task);
    ASSERT_GE(before, 0);
    const auto [up, upFamily] = numbered(i);
    f.flow->inject(up);
    EXPECT_EQ(receiveDatagram(f.engine), OVPacketCodec::encode(up, upFamily));
    uploaded += up.size();
    const auto [down, downFamily] = numbered(100 + i);
    f.sendFromEngine(OVPacketCodec::encode(down, downFamily));
    EXPECT_EQ(f.flow->receive(), down);
    downloaded += down.size();
    EXPECT_GT(threadSwitches(task), before);
    EXPECT_TRUE(waitFor([&] { return threadAsleep(task); }));
  }
  EXPECT_EQ(f.flow->readingThread(), f.loop.id());
  EXPECT_EQ(f.flow->writingThread(), f.loop.id());
  EXPECT_EQ(f.bridge->traffic(attempt), OVTrafficSnapshot(attempt, uploaded, downloaded));
  EXPECT_EQ(f.failures.load(), 0);

  // A bridge that is not armed yet is not served, nor one closed.
  BridgeFixture idle;
  bool served = true;
  idle.loop.run([&] { served = idle.bridge->serveOn(idle.loop); });
  EXPECT_FALSE(served);
  idle.bridge->start();
  idle.bridge->closeAfterEngineStopped();
  served = true;
  idle.loop.run([&] { served = idle.bridge->serveOn(idle.loop); });
  EXPECT_FALSE(served);
}

TEST(OVPacketBridge, ServedOnALoopAFullEngineSocketHoldsTheSystemBackAndLosesNothing) {
  BridgeFixture f;
  f.serve();
  // More than the engine's socket holds, while the engine reads nothing.
  constexpr std::size_t count = 600;
  constexpr std::size_t size = 1000;
  std::thread system([&] {
    for (std::size_t i = 0; i < count; ++i) {
      f.flow->inject(counted(i, size));  // blocks while the flow's end is full: the device's queue
    }
  });
  // The engine's socket filled up: the bridge holds the rest until it has room again.
  ASSERT_TRUE(f.loop.waitWritableAsked());
  const auto held = f.bridge->traffic(attempt)->uploadedBytes;
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, count * size);
  // The other direction keeps moving meanwhile.
  f.sendFromEngine(OVPacketCodec::encode(packet(0x45, 40), 2));
  EXPECT_EQ(f.flow->receive(), packet(0x45, 40));
  expectAllInOrder(f.engine, count, size);
  system.join();
  EXPECT_EQ(f.bridge->traffic(attempt)->uploadedBytes, count * size);
  EXPECT_EQ(f.failures.load(), 0);
}

TEST(OVPacketBridge, OwnsAndClosesBothDescriptorsAndStartsOnce) {
  BridgeFixture f;
  f.bridge->start();
  EXPECT_THROW(f.bridge->start(), OVFailure);
  const int engine = f.engine;
  f.bridge->closeAfterEngineStopped();
  // The engine end is closed by the bridge: the engine only borrowed it.
  EXPECT_EQ(::fcntl(engine, F_GETFD), -1);
  EXPECT_EQ(f.bridge->engineDescriptor(), -1);
  EXPECT_FALSE(f.bridge->traffic(attempt).has_value());
  f.bridge->closeAfterEngineStopped();
  try {
    f.bridge->start();
    ADD_FAILURE() << "started after close";
  } catch (const OVFailure& failure) {
    EXPECT_EQ(failure.kind(), OVFailure::Kind::unavailable);
  }
  EXPECT_EQ(f.failures.load(), 0);

  // A bridge released without a close still closes its descriptors.
  int leftOpen = -1;
  {
    BridgeFixture g;
    leftOpen = g.engine;
    EXPECT_NE(::fcntl(leftOpen, F_GETFD), -1);
    EXPECT_TRUE((::fcntl(leftOpen, F_GETFD) & FD_CLOEXEC) != 0);
    EXPECT_TRUE((::fcntl(leftOpen, F_GETFL) & O_NONBLOCK) != 0);
  }
  EXPECT_EQ(::fcntl(leftOpen, F_GETFD), -1);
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
}  // namespace tesk
