// The tunnel network layer on the real kernel: what leaves the machine outside the tunnel
// whatever happens to the routes, the prefixes kept outside it, and the link's own DHCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LinuxTunnelNetworkNamespaceFixture.hpp"
#include "TeskPlatform/tunnel/TunPacketFlow.hpp"
#include "Testing/IcmpEcho.hpp"
#include "Testing/InternetChecksum.hpp"

namespace tesk::platform {
namespace {

using namespace std::chrono_literals;

sockaddr_storage endpoint(const std::string& address, int port, socklen_t& length) {
  sockaddr_storage storage{};
  if (address.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    length = sizeof *v6;
  }
  return storage;
}

// Uses the same colon rule as endpoint(), so a socket opened with this family always matches the
// address built for it.
int familyOf(const std::string& address) {
  return address.find(':') == std::string::npos ? AF_INET : AF_INET6;
}

// UDP (a DNS-sized datagram to port 53), a TCP connection attempt and an ICMP echo to
// addresses beyond the outside (one in each half of the address space), and UDP and TCP to the
// outside's own LAN address. Called on a thread inside; returns once the packets had time to
// arrive.
void sendProbes(bool ipv6) {
  const std::vector<std::string> far = ipv6 ? std::vector<std::string>{"2001:db8:99::9", "fd99::9"}
                                            : std::vector<std::string>{"100.64.0.9", "203.0.113.9"};
  // The outside end of the link, which is also the gateway the tests' route commands go through.
  const std::string lan = ipv6 ? "2001:db8:1::1" : "192.0.2.1";
  std::vector<std::string> targets = far;
  targets.push_back(lan);
  for (const std::string& target : targets) {
    socklen_t length;
    // The UDP datagram is sent and closed at once; no answer is awaited, because only the
    // outside's leak counter judges it.
    const int udp = ::socket(familyOf(target), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto dns = endpoint(target, 53, length);
    ::sendto(udp, "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12, 0,
             reinterpret_cast<sockaddr*>(&dns), length);
    ::close(udp);
    // Non-blocking, so connect() returns as soon as the SYN is queued. The 20 ms sleep gives that
    // SYN time to leave before close() drops the attempt.
    const int tcp = ::socket(familyOf(target), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    auto web = endpoint(target, 80, length);
    ::connect(tcp, reinterpret_cast<sockaddr*>(&web), length);
    std::this_thread::sleep_for(20ms);
    ::close(tcp);
  }
  // Echo requests go only to the far addresses, and the final 150 ms lets every probe reach the
  // outside before the caller reads the counter.
  testing::IcmpPinger pinger(ipv6);
  for (const std::string& target : far) pinger.send(target, 0x1EAC, 1);
  std::this_thread::sleep_for(150ms);
}

// A TCP echo server on the outside's server address; serves one connection.
class EchoServer {
 public:
  // Creates the listener in the outside namespace. ok_ becomes true only if both bind and listen
  // succeed, but the serving thread is started either way. SO_REUSEADDR lets each loop iteration
  // rebind the same server port while an earlier connection still lingers.
  EchoServer(const std::string& outside, const std::string& address) {
    listener_ = TunnelTestNamespaces::socketIn(outside, familyOf(address), SOCK_STREAM);
    socklen_t length;
    auto local = endpoint(address, TunnelTestNamespaces::serverPort, length);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&local), length) == 0 &&
          ::listen(listener_, 1) == 0;
    // Accepts exactly one connection and echoes each chunk back until the peer closes, an error
    // occurs, or a send comes up short.
    thread_ = std::thread([this] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      char buffer[256];
      for (;;) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(connection, buffer, static_cast<std::size_t>(n), 0) != n) break;
      }
      ::close(connection);
    });
  }
  // shutdown() on the listener makes a thread still blocked in accept() return with an error, so
  // join() does not wait forever when no client ever connected. The descriptor is closed only
  // after the join, once the thread can no longer use it.
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  bool ok() const { return ok_; }

 private:
  // Stays -1 until socketIn() returns a descriptor.
  int listener_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// Sends a line on a connected socket and reads it back; false on any failure or after 3 s.
bool echoes(int fd, const std::string& line) {
  // The receive timeout makes each recv() give up after 3 s, so a flow that the filter silently
  // drops yields false instead of hanging the test.
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // MSG_NOSIGNAL turns a reset connection into a failed send instead of a SIGPIPE that would end
  // the test process.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return false;
  }
  std::string back(line.size(), '\0');
  std::size_t got = 0;
  // TCP may split the echo, so bytes are gathered until the line's full length has arrived:
  // "applied" could come back as 3 bytes and then 4.
  while (got < back.size()) {
    const ssize_t n = ::recv(fd, back.data() + got, back.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return back == line;
}

// The unprotected baseline proves the counter sees probes of both families; without it, the zero
// counts checked later would prove nothing.
TEST_F(TunnelNetworkNamespaceTest, NothingLeavesOutsideTheTunnelWhateverHappensToTheRoutes) {
  // Without our layers the probes reach the outside.
  ASSERT_EQ(inside([] {
              sendProbes(false);
              sendProbes(true);
              return std::string();
            }),
            "");
  EXPECT_GT(namespaces_->leakedPackets(), 0);

  // The IPv4-only plan is also probed with IPv6, which must be blocked as well even though the
  // plan carries no IPv6.
  for (bool dualStack : {true, false}) {
    SCOPED_TRACE(dualStack ? "dual-stack plan" : "IPv4-only plan");
    // A fresh server each iteration, since each one serves a single connection.
    EchoServer server(namespaces_->outside(), TunnelTestNamespaces::serverIPv4);
    ASSERT_TRUE(server.ok());
    // Zeroed here so the baseline's probes are not counted against the protected run.
    namespaces_->resetLeakCounter();
    const std::string failure = inside([&]() -> std::string {
      // A connection to the server opened before the tunnel's state goes in.
      const int flowToServer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      socklen_t length;
      auto serverEnd =
          endpoint(TunnelTestNamespaces::serverIPv4, TunnelTestNamespaces::serverPort, length);
      if (::connect(flowToServer, reinterpret_cast<sockaddr*>(&serverEnd), length) != 0) {
        return "cannot reach the server";
      }
      if (!echoes(flowToServer, "before")) return "no echo before apply";

      auto flow = TunPacketFlow::open();
      auto net = network();
      net->apply(plan(dualStack), {flow->deviceName(), flow->interfaceIndex()});
      std::string problems;
      // Sends both families' probes and records the stage name with the counter's value whenever
      // it is not zero.
      auto expectNoLeak = [&](const std::string& when) {
        sendProbes(false);
        sendProbes(true);
        const long leaked = namespaces_->leakedPackets();
        if (leaked != 0) problems += when + ": " + std::to_string(leaked) + " leaked; ";
      };
      expectNoLeak("applied");
      if (!echoes(flowToServer, "applied")) problems += "server flow broke on apply; ";

      // Someone routes half of everything back outside.
      TunnelTestNamespaces::run("ip route replace 0.0.0.0/1 via 192.0.2.1 dev eth0");
      TunnelTestNamespaces::run("ip -6 route replace ::/1 via 2001:db8:1::1 dev eth0");
      expectNoLeak("competing 0/1");
      if (!echoes(flowToServer, "competing")) problems += "server flow broke on 0/1; ";

      // Someone takes our halves away and puts in a default route of their own.
      for (const char* command :
           {"ip route del 0.0.0.0/1", "ip route del 128.0.0.0/1", "ip -6 route del ::/1",
            "ip -6 route del 8000::/1", "ip route replace default via 192.0.2.1 dev eth0 metric 7",
            "ip -6 route replace default via 2001:db8:1::1 dev eth0 metric 7"}) {
        TunnelTestNamespaces::run(command);
      }
      expectNoLeak("replaced default route");

      // The outside link goes down and comes back.
      for (const char* command : {"ip link set eth0 down", "ip link set eth0 up",
                                  "ip -6 addr replace 2001:db8:1::2/64 dev eth0 nodad",
                                  "ip route replace default via 192.0.2.1 dev eth0",
                                  "ip -6 route replace default via 2001:db8:1::1 dev eth0"}) {
        TunnelTestNamespaces::run(command);
      }
      expectNoLeak("link flap");

      net->remove();  // what others already removed counts as removed
      flow->close();
      ::close(flowToServer);
      // These metric-7 defaults were added by the test, not by our layers, so the test removes
      // them itself; the next iteration then starts from the same routing.
      TunnelTestNamespaces::run("ip route del default via 192.0.2.1 dev eth0 metric 7");
      TunnelTestNamespaces::run("ip -6 route del default via 2001:db8:1::1 dev eth0 metric 7");
      return problems;
    });
    EXPECT_EQ(failure, "");
  }
}

TEST_F(TunnelNetworkNamespaceTest, ExcludedPrefixesStayOutsideAndLocalSendersAreRefused) {
  const std::string failure = inside([&]() -> std::string {
    TunnelNetworkSettings settings = plan(true);
    settings.excludedRoutes = {
        {"203.0.113.0", 24}, {"10.200.0.0", 16}, {"10.200.1.0", 24}, {"2001:db8:99::", 48}};
    auto flow = TunPacketFlow::open();
    auto net = network();
    net->apply(settings, {flow->deviceName(), flow->interfaceIndex()});
    std::string problems;
    const std::string route4 = TunnelTestNamespaces::output("ip route get 203.0.113.9");
    const std::string route6 = TunnelTestNamespaces::output("ip -6 route get 2001:db8:99::9");
    if (route4.find("via 192.0.2.1 dev eth0") == std::string::npos) problems += route4;
    if (route6.find("via 2001:db8:1::1 dev eth0") == std::string::npos) problems += route6;

    // Excluded traffic is meant to reach the outside, so here the counter must rise: at least one
    // datagram per family, two in total.
    namespaces_->resetLeakCounter();
    for (const char* target : {"203.0.113.9", "2001:db8:99::9"}) {
      socklen_t length;
      const int udp = ::socket(familyOf(target), SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto address = endpoint(target, 53, length);
      ::sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), length);
      ::close(udp);
    }
    std::this_thread::sleep_for(300ms);
    if (namespaces_->leakedPackets() < 2) problems += "excluded traffic did not get out; ";

    // Routed outside by someone else, a connection to an address that is not excluded is
    // refused on the spot instead of hanging.
    TunnelTestNamespaces::run("ip route replace 0.0.0.0/1 via 192.0.2.1 dev eth0");
    // SO_SNDTIMEO bounds a blocking connect() at 5 s. A SYN dropped without an answer therefore
    // ends with a different error and is reported, rather than hanging the test.
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(tcp, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    socklen_t length;
    auto far = endpoint("100.64.0.9", 80, length);  // inside 0/1
    const int result = ::connect(tcp, reinterpret_cast<sockaddr*>(&far), length);
    // errno is saved before close(), which may overwrite it.
    const int error = errno;
    ::close(tcp);
    if (result == 0 || error != ECONNREFUSED) {
      problems += "connect: " + std::string(std::strerror(error)) + "; ";
    }
    net->remove();
    flow->close();
    return problems;
  });
  EXPECT_EQ(failure, "");
}

// The connection to the server opens before apply and must still echo afterwards. With
// serverAddress set to the IPv6 server, its route must still go via the LAN gateway.
TEST_F(TunnelNetworkNamespaceTest, AnIPv6ServerStaysReachableAndNothingElseLeaves) {
  EchoServer server(namespaces_->outside(), TunnelTestNamespaces::serverIPv6);
  ASSERT_TRUE(server.ok());
  const std::string failure = inside([&]() -> std::string {
    const int flowToServer = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length;
    auto serverEnd =
        endpoint(TunnelTestNamespaces::serverIPv6, TunnelTestNamespaces::serverPort, length);
    if (::connect(flowToServer, reinterpret_cast<sockaddr*>(&serverEnd), length) != 0) {
      return "cannot reach the server";
    }
    TunnelNetworkSettings settings = plan(true);
    settings.serverAddress = TunnelTestNamespaces::serverIPv6;
    auto flow = TunPacketFlow::open();
    auto net = network();
    net->apply(settings, {flow->deviceName(), flow->interfaceIndex()});
    // The counter is zeroed only after the connection is set up and the layers applied.
    namespaces_->resetLeakCounter();
    std::string problems;
    const std::string route = TunnelTestNamespaces::output(std::string("ip -6 route get ") +
                                                           TunnelTestNamespaces::serverIPv6);
    if (route.find("via 2001:db8:1::1 dev eth0") == std::string::npos) problems += route;
    if (!echoes(flowToServer, "applied")) problems += "server flow broke on apply; ";
    sendProbes(false);
    sendProbes(true);
    if (const long leaked = namespaces_->leakedPackets(); leaked != 0) {
      problems += std::to_string(leaked) + " leaked; ";
    }
    net->remove();
    flow->close();
    ::close(flowToServer);
    return problems;
  });
  EXPECT_EQ(failure, "");
}

// A UDP datagram from `source` to `destination`:`port` as an IPv4 packet with its header
// checksum (the UDP checksum left out, as IPv4 allows).
std::vector<std::uint8_t> udpPacket(const char* source, const char* destination, int port) {
  // 32 bytes in total: a 20-byte IPv4 header (0x45 means version 4 with five 32-bit header words),
  // an 8-byte UDP header and 4 zero payload bytes. Hence a UDP length of 12.
  std::vector<std::uint8_t> packet(20 + 8 + 4, 0);
  packet[0] = 0x45;
  testing::putBigEndian16(&packet[2], static_cast<std::uint16_t>(packet.size()));
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  ::inet_pton(AF_INET, source, &packet[12]);
  ::inet_pton(AF_INET, destination, &packet[16]);
  // The header checksum is computed over the first 20 bytes while its own field, bytes 10 and 11,
  // is still zero.
  testing::putBigEndian16(&packet[10],
                          testing::checksumOf(testing::checksumSum(packet.data(), 20)));
  testing::putBigEndian16(&packet[20], 40000);
  testing::putBigEndian16(&packet[22], static_cast<std::uint16_t>(port));
  testing::putBigEndian16(&packet[24], 12);
  return packet;
}

// Sends a DHCP-sized datagram from port 68 on a socket bound to eth0 (as a DHCP client does).
void sendDhcpRequest(const char* destination) {
  // SO_BINDTODEVICE takes "eth0" with its terminating NUL, hence 5 bytes. SO_BROADCAST allows the
  // send to 255.255.255.255. SO_REUSEADDR lets repeated calls bind port 68 again.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "eth0", 5);
  socklen_t length;
  auto local = endpoint("0.0.0.0", 68, length);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), length);
  auto server = endpoint(destination, 67, length);
  const std::string request(300, '\x01');
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), length);
  ::close(fd);
}

// With forwarding on, the kernel would pass packets from the TUN device out through eth0. The
// set-up steps confirm that both this forwarding and a unicast DHCP request leave when our table
// is absent.
TEST_F(TunnelNetworkNamespaceTest, DhcpStaysOnTheLinkAndTheTunnelCannotReachTheLan) {
  // Forwarding on, as on a host that shares its connection with containers.
  ASSERT_TRUE(TunnelTestNamespaces::run("ip netns exec " + namespaces_->inside() +
                                        " sysctl -qw net.ipv4.ip_forward=1"));
  const std::string failure = inside([&]() -> std::string {
    auto flow = TunPacketFlow::open();
    const std::string dev = flow->deviceName();
    // A packet the VPN side sends to a LAN host (the outside end, 192.0.2.1).
    auto fromTunnel = [&] {
      flow->writePackets({udpPacket("203.0.113.50", "192.0.2.1", 53)}, {PacketFlow::familyIPv4});
      std::this_thread::sleep_for(200ms);
    };
    // Without our table both reach the outside: the probes can see a leak.
    TunnelTestNamespaces::run("ip link set " + dev + " up");
    namespaces_->resetLeakCounter();
    fromTunnel();
    if (namespaces_->leakedPackets() == 0) return "set-up: nothing was forwarded without our table";
    namespaces_->resetLeakCounter();
    sendDhcpRequest("203.0.113.9");
    std::this_thread::sleep_for(200ms);
    if (namespaces_->leakedPackets() == 0) return "set-up: DHCP did not leave without our table";

    auto net = network();
    net->apply(plan(false), {dev, flow->interfaceIndex()});
    std::string problems;
    namespaces_->resetLeakCounter();
    // Once applied, a DHCP request to an address off the link and the forwarded packet must both
    // be stopped, so the count must stay at zero.
    sendDhcpRequest("203.0.113.9");
    fromTunnel();
    if (const long leaked = namespaces_->leakedPackets(); leaked != 0) {
      problems += std::to_string(leaked) + " left besides the link's DHCP; ";
    }
    sendDhcpRequest("255.255.255.255");
    std::this_thread::sleep_for(200ms);
    // Exactly one: the counter was zeroed just before the two blocked packets, so only the
    // broadcast DHCP request may add to it.
    if (namespaces_->leakedPackets() != 1) problems += "the broadcast DHCP request did not pass; ";
    net->remove();
    flow->close();
    return problems;
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace tesk::platform
