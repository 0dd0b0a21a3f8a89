// The TUN packet flow against the kernel, inside a network namespace the test made.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "TeskPlatform/tunnel/TunPacketFlow.hpp"
#include "TeskPlatform/tunnel/TunnelNetworkError.hpp"
#include "Testing/IcmpEcho.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/TunnelTestNamespaces.hpp"

namespace tesk::platform {
namespace {

using namespace std::chrono_literals;
using testing::TunnelTestNamespaces;

// Batches handed to the flow's reader, in arrival order.
class Batches {
 public:
  void arm(PacketFlow& flow) {
    flow.readPackets([this](PacketFlow::Packets packets, PacketFlow::Families families) {
      std::lock_guard lock(mutex_);
      batches_.push_back({std::move(packets), std::move(families)});
      changed_.notify_all();
    });
  }
  std::optional<std::pair<PacketFlow::Packets, PacketFlow::Families>> next(
      std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !batches_.empty(); })) return std::nullopt;
    auto batch = std::move(batches_.front());
    batches_.pop_front();
    return batch;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<PacketFlow::Packets, PacketFlow::Families>> batches_;
};

// A fresh network namespace entered by the calling thread alone (other threads keep theirs).
bool enterFreshNamespace() {
  return ::unshare(CLONE_NEWNET) == 0;
}

bool run(const std::string& command) {
  return TunnelTestNamespaces::run(command);
}

// Sends `count` UDP datagrams to 10.66.0.9:9, on the TUN's subnet, so into the TUN, each
// carrying its number (from 0, 4 bytes big-endian); returns how many the socket took.
int sendUdpIntoTheTunnel(int count) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return 0;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  ::inet_pton(AF_INET, "10.66.0.9", &target.sin_addr);
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t number = htonl(static_cast<std::uint32_t>(i));
    if (::sendto(socket, &number, sizeof number, 0, reinterpret_cast<sockaddr*>(&target),
                 sizeof target) == sizeof number) {
      ++sent;
    }
  }
  ::close(socket);
  return sent;
}

// The number sendUdpIntoTheTunnel put in an IPv4 UDP packet.
std::size_t udpSequence(const std::vector<std::uint8_t>& packet) {
  const std::size_t payload = (packet[0] & 0x0F) * 4u + 8;
  if (packet.size() < payload + 4) return ~std::size_t{0};
  return std::size_t{packet[payload]} << 24 | std::size_t{packet[payload + 1]} << 16 |
         std::size_t{packet[payload + 2]} << 8 | packet[payload + 3];
}

class TunPacketFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      TESK_PREREQUISITE_MISSING() << "needs root to make a network namespace and a TUN";
    if (!run("ip -V")) TESK_PREREQUISITE_MISSING() << "needs iproute2";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
      TESK_PREREQUISITE_MISSING() << "needs /dev/net/tun (the TUN driver's device)";
  }

  // Runs `body` on a thread of its own in a fresh namespace, with a flow whose device has
  // 10.66.0.1/24 and fd66::1/64 and is up.
  void withFlow(const std::function<void(TunPacketFlow&)>& body) {
    std::string failure;
    std::thread worker([&] {
      if (!enterFreshNamespace()) {
        failure = "unshare failed";
        return;
      }
      try {
        auto flow = TunPacketFlow::open("tesktest%d");
        const std::string dev = flow->deviceName();
        if (!run("ip link set lo up") || !run("ip addr add 10.66.0.1/24 dev " + dev) ||
            !run("ip addr add fd66::1/64 dev " + dev + " nodad") ||
            !run("ip link set " + dev + " up")) {
          failure = "device set-up failed";
          return;
        }
        body(*flow);
      } catch (const std::exception& error) {
        failure = error.what();
      }
    });
    worker.join();
    ASSERT_EQ(failure, "");
  }
};

TEST_F(TunPacketFlowTest, PingRoundTripForBothFamiliesAndTheDeviceGoesAwayOnClose) {
  withFlow([](TunPacketFlow& flow) {
    EXPECT_EQ(flow.interfaceIndex(), static_cast<int>(::if_nametoindex(flow.deviceName().c_str())));
    for (bool ipv6 : {false, true}) {
      SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
      testing::IcmpPinger pinger(ipv6);
      Batches batches;
      batches.arm(flow);
      ASSERT_TRUE(pinger.send(ipv6 ? "fd66::2" : "10.66.0.2", 0x7E57, 1));
      // Router solicitations and listener reports of the new device may come first.
      std::optional<std::vector<std::uint8_t>> reply;
      for (int tries = 0; tries < 5 && !reply; ++tries) {
        auto batch = batches.next();
        ASSERT_TRUE(batch) << "no batch";
        for (std::size_t i = 0; i < batch->first.size(); ++i) {
          const bool version6 = (batch->first[i][0] >> 4) == 6;
          EXPECT_EQ(batch->second[i], version6 ? PacketFlow::familyIPv6 : PacketFlow::familyIPv4);
          if (!reply && version6 == ipv6) reply = testing::echoReplyTo(batch->first[i]);
        }
        if (!reply) batches.arm(flow);
      }
      ASSERT_TRUE(reply) << "no echo request read";
      const std::int32_t family = ipv6 ? PacketFlow::familyIPv6 : PacketFlow::familyIPv4;
      const std::int32_t wrong = ipv6 ? PacketFlow::familyIPv4 : PacketFlow::familyIPv6;
      EXPECT_FALSE(flow.writePackets({*reply}, {wrong}));  // contradicts its version nibble
      EXPECT_FALSE(flow.writePackets({*reply}, {family, family}));  // lists differ in length
      EXPECT_FALSE(flow.writePackets({*reply}, {10}));
      // Runts (10 bytes, below either fixed header) around the reply are dropped and counted;
      // the reply between them still goes out.
      const PacketFlow::Packet runt(10, ipv6 ? 0x60 : 0x45);
      const std::uint64_t droppedBefore = flow.droppedWrites();
      ASSERT_TRUE(flow.writePackets({runt, *reply, runt}, {family, family, family}));
      EXPECT_EQ(flow.droppedWrites(), droppedBefore + 2);
      EXPECT_EQ(pinger.awaitReply(0x7E57, 3s), std::optional<std::uint16_t>(1));
    }
    const std::string name = flow.deviceName();
    flow.close();
    EXPECT_EQ(::if_nametoindex(name.c_str()), 0u);
    EXPECT_FALSE(flow.writePackets({}, {}));
    flow.close();  // once is enough; a second close does nothing
  });
}

TEST_F(TunPacketFlowTest, ABatchHoldsAtMost1024PacketsAndTheRestComesNext) {
  withFlow([](TunPacketFlow& flow) {
    constexpr int kSent = 1200;
    ASSERT_EQ(sendUdpIntoTheTunnel(kSent), kSent);
    Batches batches;
    std::size_t udp = 0;
    std::size_t largest = 0;
    while (udp < kSent) {
      batches.arm(flow);
      auto batch = batches.next();
      ASSERT_TRUE(batch) << "after " << udp << " datagrams";
      largest = std::max(largest, batch->first.size());
      for (const auto& packet : batch->first) {
        if ((packet[0] >> 4) == 4 && packet[9] == IPPROTO_UDP) ++udp;
      }
    }
    EXPECT_EQ(largest, PacketFlow::maxBatchPackets);
    EXPECT_EQ(udp, static_cast<std::size_t>(kSent));
  });
}

TEST_F(TunPacketFlowTest,
       ReadOnTheCallersThreadChunksComeInOrderInRecycledStorageAndNoHandlerRunsAnyMore) {
  withFlow([](TunPacketFlow& flow) {
    Batches batches;
    batches.arm(flow);
    ASSERT_TRUE(flow.readOnCaller());
    // What the system itself sent as the device came up may have reached the handler armed
    // before the switch; from here on no handler runs.
    while (batches.next(0ms)) {
    }
    batches.arm(flow);  // ignored from now on
    constexpr int kSent = 1200;
    ASSERT_EQ(sendUdpIntoTheTunnel(kSent), kSent);
    pollfd ready{flow.readinessDescriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    // The same lists go back each time: every call replaces their contents with the next chunk,
    // in order, and the packets' storage is handed on from chunk to chunk.
    PacketFlow::Packets packets;
    PacketFlow::Families families;
    std::set<const std::uint8_t*> storage;  // every buffer a packet arrived in
    std::size_t udp = 0;
    std::size_t others = 0;  // the system's own packets (IPv6 neighbour discovery and the like)
    std::size_t largest = 0;
    for (int calls = 0; calls < 100 && udp < kSent; ++calls) {
      ASSERT_TRUE(flow.readWaiting(packets, families));
      ASSERT_EQ(packets.size(), families.size());
      if (calls == 0) {
        // The device was quiet before: its first packet goes on alone, without a second read
        // that would find the device empty after a lone packet. The rest come in full chunks.
        ASSERT_EQ(packets.size(), 1u);
      }
      largest = std::max(largest, packets.size());
      for (const auto& packet : packets) {
        storage.insert(packet.data());
        if ((packet[0] >> 4) == 4 && packet[9] == IPPROTO_UDP) {
          ASSERT_EQ(udpSequence(packet), udp) << "lost or reordered";
          ++udp;
        } else {
          ++others;
        }
      }
    }
    EXPECT_EQ(udp, static_cast<std::size_t>(kSent));
    EXPECT_EQ(largest, PacketFlow::readChunkPackets);
    // One chunk's buffers carry all 1200 datagrams; a packet of the system's own may need a
    // larger buffer of its own, which then goes on being reused.
    EXPECT_LE(storage.size(), PacketFlow::readChunkPackets + others);
    PacketFlow::Packets none;
    PacketFlow::Families noFamilies;
    EXPECT_TRUE(flow.readWaiting(none, noFamilies));  // drained: nothing, and no failure
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(batches.next(100ms).has_value());
    flow.close();
    EXPECT_FALSE(flow.readWaiting(none, noFamilies));
    EXPECT_FALSE(flow.readOnCaller());
  });
}

TEST_F(TunPacketFlowTest, CountsWhatTheDeviceDroppedWhileNobodyRead) {
  withFlow([](TunPacketFlow& flow) {
    EXPECT_EQ(flow.dropCounters(), (std::map<std::string, std::uint64_t>{
                                       {"deviceDrops", 0}, {"readDrops", 0}, {"writeDrops", 0}}));
    // No reader armed: the device's queue, which the flow lengthened, takes the first ones and
    // drops the rest.
    constexpr int kSent = TunPacketFlow::deviceQueuePackets + 500;
    sendUdpIntoTheTunnel(kSent);
    const auto drops = flow.dropCounters();
    ASSERT_EQ(drops.count("deviceDrops"), 1u);
    // The device's own packets (router solicitations, listener reports) may take a few places.
    EXPECT_GE(drops.at("deviceDrops"), 500u);
    EXPECT_LE(drops.at("deviceDrops"), 520u);
    EXPECT_EQ(drops.at("readDrops"), 0u);
  });
}

TEST(TunPacketFlow, OpeningWithoutTheRightOrAnInvalidNameReportsTheDeviceStep) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0)
    TESK_PREREQUISITE_MISSING() << "needs /dev/net/tun (the TUN driver's device)";
  try {
    TunPacketFlow::open(std::string(IFNAMSIZ, 'x'));
    FAIL() << "opened";
  } catch (const TunnelNetworkError& error) {
    EXPECT_EQ(error.step(), TunnelNetworkStep::device);
    EXPECT_EQ(error.errorNumber(), EINVAL);
  }
}

}  // namespace
}  // namespace tesk::platform
