// The SSTP client against the scripted server on a documentation (TEST-NET) address, inside a
// network namespace the test makes for its own thread (needs root; skips itself otherwise).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "TeskCore/sstp/SSTPNetworkSettings.hpp"
#include "TeskCore/sstp/SSTPPacketBridge.hpp"
#include "TeskCore/sstp/SSTPRuntime.hpp"
#include "TeskCore/sstp/SSTPTLSError.hpp"
#include "TeskCore/sstp/SSTPTLSTransport.hpp"
#include "TeskPlatform/tunnel/TunPacketFlow.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakePathMonitor.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/SSTPTestServer.hpp"
#include "Testing/SocketPairOVPacketFlow.hpp"
#include "Testing/VirtualTimeHarness.hpp"

namespace tesk {
namespace {

using testing::SSTPTestServer;

// The server listens here. SetUp adds it as a /32 on the namespace's loopback, so traffic to it
// stays on this host.
constexpr const char* kServerAddress = "192.0.2.10";

class RecordingSystem final : public SSTPRuntimeSystem {
 public:
  // Records the settings built from each negotiated IPCP configuration instead of applying them,
  // so tests can check the tunnel's remote address.
  Async<void> apply(const SSTPIPCP::Configuration& configuration, const std::string& server,
                    int mtu) override {
    settings.push_back(SSTPNetworkSettings::make(configuration, server, mtu));
    co_return;
  }
  Async<void> clear() override { co_return; }
  std::vector<AppleTunnelSettings> settings;
};

// The TUN device's flow as the SSTP bridge reads it; records the size of each batch it read.
class TunOVPacketFlow final : public OVPacketFlow {
 public:
  explicit TunOVPacketFlow(std::shared_ptr<platform::PacketFlow> flow) : flow_(std::move(flow)) {}
  // Wraps the handler to note each batch's size before passing the packets on unchanged. The test
  // reads largestBatch after pumping to see whether one TUN read returned more than the bridge's
  // maxBatch.
  void readPackets(ReadHandler handler) override {
    flow_->readPackets([this, handler = std::move(handler)](Packets packets, Protocols families) {
      largestBatch = std::max(largestBatch.load(), packets.size());
      handler(std::move(packets), std::move(families));
    });
  }
  bool writePackets(const Packets& packets, const Protocols& protocols) override {
    return flow_->writePackets(packets, protocols);
  }
  std::atomic<std::size_t> largestBatch{0};

 private:
  std::shared_ptr<platform::PacketFlow> flow_;
};

// Moves the test's thread (and every thread and process it starts) into a fresh network
// namespace holding only the loopback interface with the server's address; moves it back after.
class SSTPNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to make a network namespace";
    // The namespace is configured by running the ip command, so iproute2 must be present at one of
    // these two paths.
    if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0)
      TESK_PREREQUISITE_MISSING() << "needs iproute2";
    // unshare moves only the calling thread, so this thread's own namespace handle is what
    // TearDown needs to return it. O_CLOEXEC keeps the handle out of the ip child processes.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_, 0);
    // From here on this thread sees a namespace holding only a loopback interface, which starts
    // down.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    // The shell inherits the thread's new namespace, so lo is raised and given the server address
    // there, letting both ends reach it locally.
    ASSERT_EQ(std::system(
                  (std::string("ip link set lo up && ip addr add ") + kServerAddress + "/32 dev lo")
                      .c_str()),
              0);
  }

  void TearDown() override {
    // original_ stays -1 when SetUp skipped before opening the handle, leaving nothing to restore.
    if (original_ >= 0) {
      ::setns(original_, CLONE_NEWNET);
      ::close(original_);
    }
  }

  // Runs the io until done() holds or the limit passes, 15 s unless a limit is given.
  void pumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    testing::runIOUntil(io, done, limit);
  }

  // A runtime built from a node served by `server` over `flow`, started until connected; null
  // (with a test failure) when the start failed.
  std::shared_ptr<SSTPRuntime> connectedRuntime(const SSTPTestServer& server,
                                                std::shared_ptr<OVPacketFlow> flow) {
    // A satisfied wired path lets the runtime proceed as if a physical interface were up. The fake
    // also records the labels of the monitors the runtime creates.
    monitor.setCurrent(
        testing::FakePathMonitor::satisfied({platform::InterfaceKind::wiredEthernet}));
    SSTPRuntime::NodeOptions nodeOptions;
    // Trusting the test server's own CA lets the TLS handshake verify its certificate.
    nodeOptions.trust.trustAnchorPEM = server.caPEM();
    nodeOptions.monitorFactory = monitor.factory();
    auto runtime = SSTPRuntime::make(io.get_executor(), io.get_executor(),
                                     SSTPNode("ns-1", "sstp.test", server.port()), kServerAddress,
                                     system, std::move(flow), nodeOptions);
    auto started = spawn(io.get_executor(), runtime->start([]() -> Async<SSTPPPCredentials> {
      co_return SSTPPPCredentials("CORP\\alice", "s3cret-Pässwort");
    }));
    pumpUntil([&] { return started.done(); });
    EXPECT_FALSE(started.error());
    // The EXPECT above has already recorded the failure, and returning null lets the caller stop
    // with ASSERT_TRUE.
    return started.error() ? nullptr : runtime;
  }

  int original_ = -1;
  asio::io_context io;
  std::shared_ptr<RecordingSystem> system = std::make_shared<RecordingSystem>();
  testing::FakePathMonitor monitor;
};

// Reduces the first TLS event to "ready" or "other", or to the error's text when the stream throws
// SSTPTLSError, so each case compares one string.
Async<std::string> firstEvent(SSTPTLSEventStream& stream) {
  try {
    auto event = co_await stream.next();
    co_return event && event->kind == SSTPTLSEvent::Kind::ready ? "ready" : "other";
  } catch (const SSTPTLSError& e) {
    co_return e.what();
  }
}

TEST_F(SSTPNamespaceTest, TLSToADocumentationAddressChecksTheName) {
  // The client always asks for sstp.test. Only a certificate issued for that name lets the
  // handshake reach ready; one for other.test must fail as connectionFailed.
  for (const auto& [name, outcome] : {std::pair<std::string, std::string>{"sstp.test", "ready"},
                                      {"other.test", "SSTPTLSError.connectionFailed"}}) {
    SCOPED_TRACE(name);
    const auto certificates = testing::TestCertificates::make({name});
    testing::SSTPTestTLSServer server(
        {certificates.serverCertPEM, certificates.serverKeyPEM, kServerAddress}, nullptr);
    SSTPTLSTransport tls(io.get_executor(), "sstp.test", server.port(), 5, kServerAddress, true,
                         SystemClock::shared(), SSTPTLSTransport::Options{certificates.caPEM});
    auto events = tls.events();
    EXPECT_EQ(testing::runAsync(io, firstEvent(*events)), outcome);
    if (outcome == "ready") {
      // The server records the name once its side of the handshake returned.
      pumpUntil([&] { return server.established() == 1; });
      // The only name the server received from the client is sstp.test, even though the connection
      // goes to an address.
      EXPECT_EQ(server.serverNames(), (std::vector<std::string>{"sstp.test"}));
    }
    tls.cancel();
  }
}

TEST_F(SSTPNamespaceTest, NodeConstructorCarriesICMPBothWays) {
  SSTPTestServer::Options options;
  options.listenAddress = kServerAddress;
  options.certificateNames = {"sstp.test"};
  SSTPTestServer server(options);
  auto flow = std::make_shared<testing::SocketPairOVPacketFlow>();
  auto runtime = connectedRuntime(server, flow);
  ASSERT_TRUE(runtime);
  // The runtime creates exactly one path monitor, for the physical path.
  EXPECT_EQ(monitor.labels(), (std::vector<std::string>{"brenn.teskvpn.sstp.physical-path"}));
  ASSERT_EQ(system->settings.size(), 1u);
  // Settings were applied once, with the server's address as the tunnel's remote end.
  EXPECT_EQ(system->settings.front().tunnelRemoteAddress, kServerAddress);

  // An echo request out through the tunnel, the server's reply back into the flow.
  sstp::Bytes request(28, 0);
  // A minimal 28-byte IPv4 packet. 0x45 is version 4 with a 20-byte header, byte 3 is the total
  // length 28, byte 8 the TTL 64 and byte 9 protocol 1 (ICMP). The addresses sit at bytes 12 and
  // 16, and an 8-byte ICMP echo request starts at byte 20.
  request[0] = 0x45;
  request[3] = 28;
  request[8] = 64;
  request[9] = 1;
  const std::uint8_t own[] = {10, 0, 0, 2}, peer[] = {10, 0, 0, 1};
  std::copy(std::begin(own), std::end(own), request.begin() + 12);
  std::copy(std::begin(peer), std::end(peer), request.begin() + 16);
  // With code, identifier and sequence all zero, the ICMP sum is the single word 0x0800, whose
  // complement 0xF7FF gives the two bytes below.
  request[20] = 8;
  request[22] = 0xF7;  // ICMP checksum of type 8, all else zero
  request[23] = 0xFF;
  // IPv4 header checksum over the 20 header bytes: add the ten 16-bit words, fold any carry back
  // into the low 16 bits, then store the ones' complement big-endian in bytes 10 and 11.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (request[i] << 8) | request[i + 1];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  request[10] = static_cast<std::uint8_t>(~sum >> 8);
  request[11] = static_cast<std::uint8_t>(~sum);
  flow->inject(request);
  std::optional<std::vector<std::uint8_t>> reply;
  // Polls the flow for 1 ms per pump step until a reply arrives, keeping the first one.
  pumpUntil([&] {
    if (!reply) reply = flow->receive(std::chrono::milliseconds(1));
    return reply.has_value();
  });
  ASSERT_EQ(reply->size(), 28u);
  EXPECT_EQ((*reply)[20], 0);  // echo reply
  EXPECT_TRUE(std::equal(std::begin(peer), std::end(peer), reply->begin() + 12));
  EXPECT_TRUE(server.saw("icmp-echo"));

  auto stop = spawn(io.get_executor(), runtime->stop());
  pumpUntil([&] { return stop.done(); });
  // After stop the runtime reports termination code 201 and no path monitor stays active.
  EXPECT_EQ(runtime->terminationCode(), 201);
  EXPECT_EQ(monitor.active(), 0);
}

TEST_F(SSTPNamespaceTest, BurstQueuedOnARealTunIsCarriedWholeAndInOrder) {
  // Opening a real TUN device needs /dev/net/tun to be readable and writable.
  if (::access("/dev/net/tun", R_OK | W_OK) != 0)
    TESK_PREREQUISITE_MISSING() << "needs /dev/net/tun";
  SSTPTestServer::Options options;
  options.listenAddress = kServerAddress;
  options.certificateNames = {"sstp.test"};
  options.sendEchoes = false;
  SSTPTestServer server(options);

  // The tunnel device with the client's address, a route through it, and room for the burst
  // (a TUN queue holds 500 packets by default).
  std::shared_ptr<platform::PacketFlow> tun = platform::TunPacketFlow::open("sstpburst%d");
  const std::string device = tun->deviceName();
  ASSERT_EQ(std::system(("ip addr add 10.0.0.2/32 dev " + device + " && ip link set " + device +
                         " up txqueuelen 1000 && ip route add 10.9.0.0/24 dev " + device)
                            .c_str()),
            0);
  // 600 datagrams queue on the device before anything reads it, so the first read takes them
  // all at once: more than the bridge takes in one read.
  constexpr int kBurst = 600;
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  ASSERT_EQ(::inet_pton(AF_INET, "10.9.0.1", &target.sin_addr), 1);
  // Each datagram carries its index as four big-endian bytes, so the server side can check the
  // order.
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    const std::uint32_t index = htonl(i);
    ASSERT_EQ(::sendto(sender, &index, sizeof index, 0, reinterpret_cast<sockaddr*>(&target),
                       sizeof target),
              static_cast<ssize_t>(sizeof index));
  }
  ::close(sender);

  // The flow starts reading the TUN only once the runtime starts, by which time all 600 packets
  // are queued.
  auto flow = std::make_shared<TunOVPacketFlow>(tun);
  auto runtime = connectedRuntime(server, flow);
  ASSERT_TRUE(runtime);
  // Stops early if the runtime leaves connected, so a dropped tunnel fails at once instead of
  // waiting out the 15 s limit.
  pumpUntil([&] {
    return server.ipv4Received().size() >= kBurst ||
           runtime->state() != SSTPRuntime::State::connected;
  });

  // Shows that the bridge was handed a read larger than maxBatch, so splitting one read into
  // several batches really happened.
  EXPECT_GT(flow->largestBatch.load(), SSTPPacketBridge::maxBatch);
  const auto received = server.ipv4Received();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kBurst));
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    const auto& packet = received[i];
    // A 20-byte IPv4 header, an 8-byte UDP header and the 4-byte index make 32 bytes. Protocol
    // byte 9 is 17 for UDP, and the index is rebuilt big-endian from bytes 28 to 31.
    ASSERT_EQ(packet.size(), 32u) << i;
    EXPECT_EQ(packet[9], 17) << i;
    const std::uint32_t index = std::uint32_t{packet[28]} << 24 | std::uint32_t{packet[29]} << 16 |
                                std::uint32_t{packet[30]} << 8 | packet[31];
    // ASSERT stops at the first out-of-order packet instead of reporting every shifted packet
    // after it.
    ASSERT_EQ(index, i);
  }
  EXPECT_EQ(runtime->state(), SSTPRuntime::State::connected);

  auto stop = spawn(io.get_executor(), runtime->stop());
  pumpUntil([&] { return stop.done(); });
  EXPECT_EQ(runtime->terminationCode(), 201);  // never 231
  tun->close();
}

}  // namespace
}  // namespace tesk
