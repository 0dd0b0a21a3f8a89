// The tunnel network layer on the real kernel: two network namespaces joined by a veth pair,
// the inside standing for the machine and the outside counting every packet that leaves it.
#include <arpa/inet.h>
#include <fcntl.h>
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

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"
#include "TeskPlatform/tunnel/LinuxResolverSetup.hpp"
#include "TeskPlatform/tunnel/LinuxTunnelNetwork.hpp"
#include "TeskPlatform/tunnel/NetlinkRouteTable.hpp"
#include "TeskPlatform/tunnel/NetworkStateLock.hpp"
#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"
#include "TeskPlatform/tunnel/NftablesTransaction.hpp"
#include "TeskPlatform/tunnel/TunPacketFlow.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"
#include "Testing/IcmpEcho.hpp"
#include "Testing/InternetChecksum.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/TunnelTestNamespaces.hpp"

namespace tesk::platform {
namespace {

// This binary is the packet filter's helper executable, as the service's own is for the service:
// started with the helper's argument, it runs the transaction before the tests' main.
__attribute__((constructor)) void runAsFilterHelper(int argc, char** argv, char**) {
  if (argc == 2 && std::string(argv[1]) == NftablesPacketFilter::helperMode) {
    NftablesTransaction::runHelper();
  }
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TunnelTestNamespaces;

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
  const std::string lan = ipv6 ? "2001:db8:1::1" : "192.0.2.1";
  std::vector<std::string> targets = far;
  targets.push_back(lan);
  for (const std::string& target : targets) {
    socklen_t length;
    const int udp = ::socket(familyOf(target), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto dns = endpoint(target, 53, length);
    ::sendto(udp, "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12, 0,
             reinterpret_cast<sockaddr*>(&dns), length);
    ::close(udp);
    const int tcp = ::socket(familyOf(target), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    auto web = endpoint(target, 80, length);
    ::connect(tcp, reinterpret_cast<sockaddr*>(&web), length);
    std::this_thread::sleep_for(20ms);
    ::close(tcp);
  }
  testing::IcmpPinger pinger(ipv6);
  for (const std::string& target : far) pinger.send(target, 0x1EAC, 1);
  std::this_thread::sleep_for(150ms);
}

// A TCP echo server on the outside's server address; serves one connection.
class EchoServer {
 public:
  EchoServer(const std::string& outside, const std::string& address) {
    listener_ = TunnelTestNamespaces::socketIn(outside, familyOf(address), SOCK_STREAM);
    socklen_t length;
    auto local = endpoint(address, TunnelTestNamespaces::serverPort, length);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&local), length) == 0 &&
          ::listen(listener_, 1) == 0;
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
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  bool ok() const { return ok_; }

 private:
  int listener_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// Sends a line on a connected socket and reads it back; false on any failure or after 3 s.
bool echoes(int fd, const std::string& line) {
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return false;
  }
  std::string back(line.size(), '\0');
  std::size_t got = 0;
  while (got < back.size()) {
    const ssize_t n = ::recv(fd, back.data() + got, back.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return back == line;
}

TunnelNetworkSettings plan(bool dualStack) {
  TunnelNetworkSettings settings;
  settings.serverAddress = TunnelTestNamespaces::serverIPv4;
  settings.serverPort = TunnelTestNamespaces::serverPort;
  settings.mtu = 1400;
  settings.addresses = {{"10.8.0.2", 24}};
  settings.includedRoutes = {{"0.0.0.0", 0}};
  settings.resolvers = {"10.8.0.1"};
  if (dualStack) {
    settings.addresses.push_back({"fd00:8::2", 64});
    settings.includedRoutes.push_back({"::", 0});
    settings.resolvers.push_back("fd00:8::1");
  }
  return settings;
}

class TunnelNetworkNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to make network namespaces";
    if (!TunnelTestNamespaces::run("ip -V") || !TunnelTestNamespaces::run("nft --version")) {
      TESK_PREREQUISITE_MISSING() << "needs iproute2 and nftables";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
      TESK_PREREQUISITE_MISSING() << "needs /dev/net/tun (the TUN driver's device)";
    namespaces_ = std::make_unique<TunnelTestNamespaces>();
    ASSERT_EQ(namespaces_->failure(), "");
    root_ = fs::temp_directory_path() / ("tesk-tunnel-ns-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "state");
    fs::create_directories(root_ / "etc");
    std::ofstream(resolvConf()) << "# the machine's own\nnameserver 192.0.2.53\n";
  }
  void TearDown() override {
    namespaces_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path resolvConf() const { return root_ / "etc" / "resolv.conf"; }
  std::unique_ptr<LinuxTunnelNetwork> network() const {
    return LinuxTunnelNetwork::make(root_ / "state", resolvConf());
  }
  std::string inside(const std::function<std::string()>& body) const {
    return TunnelTestNamespaces::inNamespace(namespaces_->inside(), body);
  }
  // Everything an apply may touch: the kernel's state and resolv.conf as bytes or as a link.
  std::string snapshot() const {
    std::string text = namespaces_->dump();
    if (fs::is_symlink(resolvConf())) {
      return text + "resolv.conf -> " + fs::read_symlink(resolvConf()).string() + "\n";
    }
    std::ifstream in(resolvConf(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return text + "resolv.conf:\n" + bytes.str();
  }

  std::unique_ptr<TunnelTestNamespaces> namespaces_;
  fs::path root_;
};

TEST_F(TunnelNetworkNamespaceTest, NothingLeavesOutsideTheTunnelWhateverHappensToTheRoutes) {
  // Without our layers the probes reach the outside.
  ASSERT_EQ(inside([] {
              sendProbes(false);
              sendProbes(true);
              return std::string();
            }),
            "");
  EXPECT_GT(namespaces_->leakedPackets(), 0);

  for (bool dualStack : {true, false}) {
    SCOPED_TRACE(dualStack ? "dual-stack plan" : "IPv4-only plan");
    EchoServer server(namespaces_->outside(), TunnelTestNamespaces::serverIPv4);
    ASSERT_TRUE(server.ok());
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
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(tcp, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    socklen_t length;
    auto far = endpoint("100.64.0.9", 80, length);  // inside 0/1
    const int result = ::connect(tcp, reinterpret_cast<sockaddr*>(&far), length);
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

TEST_F(TunnelNetworkNamespaceTest, StateIsAsBeforeAfterRemoveAndAfterAFailureHalfWay) {
  const std::string before = snapshot();
  ASSERT_EQ(inside([&] {
              auto flow = TunPacketFlow::open();
              auto net = network();
              net->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
              net->remove();
              flow->close();
              return std::string();
            }),
            "");
  EXPECT_EQ(snapshot(), before);

  // New devices come without IPv6: the IPv6 address fails after the IPv4 one went in.
  ASSERT_TRUE(TunnelTestNamespaces::run("ip netns exec " + namespaces_->inside() +
                                        " sysctl -qw net.ipv6.conf.default.disable_ipv6=1"));
  const std::string failure = inside([&]() -> std::string {
    auto flow = TunPacketFlow::open();
    try {
      network()->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
      return "applied";
    } catch (const TunnelNetworkError& error) {
      if (error.step() != TunnelNetworkStep::addresses) {
        return std::string("failed at ") + nameOf(error.step());
      }
    }
    // Our state is gone while the device still exists.
    const std::string left = TunnelTestNamespaces::output("ip addr show dev " + flow->deviceName());
    if (left.find("10.8.0.2") != std::string::npos) return "IPv4 address left behind";
    flow->close();
    return "";
  });
  EXPECT_EQ(failure, "");
  TunnelTestNamespaces::run("ip netns exec " + namespaces_->inside() +
                            " sysctl -qw net.ipv6.conf.default.disable_ipv6=0");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(TunnelNetworkNamespaceTest, StartupRestoreAfterAKillAtEachApplyStep) {
  // resolv.conf as a link this time: it must come back as the same link.
  fs::remove(resolvConf());
  fs::create_symlink("/run/systemd/resolve/stub-resolv.conf", resolvConf());
  const std::string before = snapshot();
  const std::string insidePath = "/run/netns/" + namespaces_->inside();
  for (TunnelNetworkStep step :
       {TunnelNetworkStep::journal, TunnelNetworkStep::link, TunnelNetworkStep::addresses,
        TunnelNetworkStep::linkUp, TunnelNetworkStep::serverRoute, TunnelNetworkStep::packetFilter,
        TunnelNetworkStep::routes, TunnelNetworkStep::resolvers}) {
    SCOPED_TRACE(nameOf(step));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = ::open(insidePath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(2);
      try {
        auto flow = TunPacketFlow::open();
        auto net = network();
        net->setStepObserver([step](TunnelNetworkStep done) {
          if (done == step) ::raise(SIGKILL);
        });
        net->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    if (step == TunnelNetworkStep::resolvers) {
      EXPECT_NE(snapshot(), before);  // the dead process left its state behind
    }
    ASSERT_EQ(inside([&] {
                network()->restoreAtStartup();
                return std::string();
              }),
              "");
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(root_ / "state" / TunnelStateJournal::fileName));
  }
}

TEST_F(TunnelNetworkNamespaceTest, AHalfHeldByAnotherDeviceFailsTheApplyAndLeavesNothingOfOurs) {
  // Another program's device holds one of our halves, as another VPN would.
  ASSERT_TRUE(namespaces_->insideIp("link add other type veth peer name other-peer"));
  // No link-local addresses: their duplicate detection settling would change the snapshot.
  for (const char* name : {"other", "other-peer"}) {
    ASSERT_TRUE(namespaces_->insideIp(std::string("link set ") + name + " addrgenmode none"));
    ASSERT_TRUE(namespaces_->insideIp(std::string("link set ") + name + " up"));
  }
  for (const std::string held : {"0.0.0.0/1", "::/1"}) {
    SCOPED_TRACE(held);
    const std::string family = held.find(':') == std::string::npos ? "" : "-6 ";
    ASSERT_TRUE(namespaces_->insideIp(family + "route add " + held + " dev other"));
    const std::string before = snapshot();
    const std::string failure = inside([&]() -> std::string {
      auto flow = TunPacketFlow::open();
      std::string problem;
      try {
        network()->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
        problem = "applied while " + held + " leaves through another device";
      } catch (const TunnelNetworkError& error) {
        if (error.step() != TunnelNetworkStep::routes || error.errorNumber() != EEXIST) {
          problem = std::string("failed at ") + nameOf(error.step()) + " errno " +
                    std::to_string(error.errorNumber());
        }
      }
      flow->close();
      return problem;
    });
    EXPECT_EQ(failure, "");
    EXPECT_EQ(snapshot(), before);  // the other route stays, nothing of ours is left
    EXPECT_FALSE(fs::exists(root_ / "state" / TunnelStateJournal::fileName));
    ASSERT_TRUE(namespaces_->insideIp(family + "route del " + held + " dev other"));
  }
}

// Another program's routes beside ours or over ours, made while a tunnel is up (then it stops)
// or before the service, killed, restores at its next start. Undoing deletes only routes that are
// still ours, by everything that makes them ours (type, table, protocol, metric, device and
// gateway): the kernel's IPv6 delete compares no route type, and neither family compares the
// metric unless told, so a delete by destination and protocol alone takes the first route that
// fits. A route of ours that the other program replaced is left to it, and the restore says so.
TEST_F(TunnelNetworkNamespaceTest, UndoDeletesOnlyOurRoutesAndLeavesAnotherProgramsInPlace) {
  ASSERT_TRUE(namespaces_->insideIp("link add other type veth peer name other-peer"));
  for (const char* name : {"other", "other-peer"}) {
    ASSERT_TRUE(namespaces_->insideIp(std::string("link set ") + name + " addrgenmode none"));
    ASSERT_TRUE(namespaces_->insideIp(std::string("link set ") + name + " up"));
  }
  struct Case {
    const char* name;
    // The tunnel carries only IPv6 (so IPv4 gets our unreachable halves) or only IPv4.
    bool ipv6Tunnel;
    std::vector<std::string> other;     // what the other program does (ip arguments)
    std::vector<std::string> theirs;    // deletes of its routes: each must still find its route
    std::vector<std::string> replaced;  // our routes it replaced, as the restore reports them
  };
  const Case cases[] = {
      {"IPv6: a route beside our unreachable half, at a lower metric",
       false,
       {"-6 route add ::/1 dev other proto static metric 100"},
       {"-6 route del ::/1 dev other proto static metric 100"},
       {}},
      {"IPv6: our unreachable half replaced",
       false,
       {"-6 route replace 8000::/1 dev other proto static"},
       {"-6 route del 8000::/1 dev other proto static metric 1024"},
       {"8000::/1"}},
      {"IPv6: our server route gone, another one at another metric",
       true,
       {"-6 route del 2001:db8:ff::7/128 via 2001:db8:1::1 dev eth0 proto 84 metric 1024",
        "-6 route add 2001:db8:ff::7/128 via 2001:db8:1::1 dev eth0 proto static metric 50"},
       {"-6 route del 2001:db8:ff::7/128 via 2001:db8:1::1 dev eth0 proto static metric 50"},
       {}},
      {"IPv4: our unreachable half gone, another one at another metric",
       true,
       {"route del unreachable 0.0.0.0/1 proto 84 metric 0",
        "route add unreachable 0.0.0.0/1 proto static metric 100"},
       {"route del unreachable 0.0.0.0/1 proto static metric 100"},
       {}},
      {"IPv4: our unreachable half replaced",
       true,
       {"route replace 128.0.0.0/1 dev other proto static"},
       {"route del 128.0.0.0/1 dev other proto static"},
       {"128.0.0.0/1"}},
      {"IPv4: our server route gone, another one at another metric",
       false,
       {"route del 198.51.100.7/32 via 192.0.2.1 dev eth0 proto 84",
        "route add 198.51.100.7/32 via 192.0.2.1 dev eth0 proto static metric 50"},
       {"route del 198.51.100.7/32 via 192.0.2.1 dev eth0 proto static metric 50"},
       {}},
  };
  const std::string before = snapshot();
  for (const Case& c : cases) {
    for (const bool restore : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (restore ? ", restore after a kill" : ", stop"));
      TunnelNetworkSettings settings = plan(false);
      if (c.ipv6Tunnel) {
        settings.serverAddress = TunnelTestNamespaces::serverIPv6;
        settings.addresses = {{"fd00:8::2", 64}};
        settings.includedRoutes = {{"::", 0}};
        settings.resolvers = {"fd00:8::1"};
      }
      const std::string failure = inside([&]() -> std::string {
        auto flow = TunPacketFlow::open();
        auto net = network();
        net->apply(settings, {flow->deviceName(), flow->interfaceIndex()});
        for (const std::string& command : c.other) {
          if (!TunnelTestNamespaces::run("ip " + command)) return "set-up failed: ip " + command;
        }
        std::string problems;
        if (restore) {
          // Killed: the device goes with the process, the journal stays for the next start.
          net.reset();
          flow->close();
          const TunnelUndoReport report = network()->restoreAtStartup();
          if (report.replacedRoutes != c.replaced) problems += "replaced routes not reported; ";
        } else {
          net->remove();
          flow->close();
        }
        for (const std::string& command : c.theirs) {
          if (!TunnelTestNamespaces::run("ip " + command)) problems += "deleted: " + command + "; ";
        }
        return problems;
      });
      EXPECT_EQ(failure, "");
      EXPECT_EQ(snapshot(), before);  // nothing of ours left, theirs deleted only by the test
      EXPECT_FALSE(fs::exists(root_ / "state" / TunnelStateJournal::fileName));
      // Whatever a failed case left must not decide the next one.
      namespaces_->insideIp("route flush proto 84");
      namespaces_->insideIp("-6 route flush proto 84");
      fs::remove(root_ / "state" / TunnelStateJournal::fileName);
    }
  }
}

// Another program that owns an nftables table of our table's name (its "owner" flag) keeps
// nftables from letting anyone else create or delete that table, and the table lacks our mark: a
// start fails at the leak blocking with EPERM and leaves nothing behind (ours never went in, and
// theirs is not ours to delete), so a restore has nothing to undo and leaves their table alone.
TEST_F(TunnelNetworkNamespaceTest, AnotherProgramsOwnedTableOfOurNameIsWhatTheFailuresName) {
  const std::string before = snapshot();
  // The other program: nft in interactive mode, which holds its table while its input is open.
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::execlp("ip", "ip", "netns", "exec", namespaces_->inside().c_str(), "nft", "-i", nullptr);
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  const std::string commands = "add table inet teskvpn { flags owner; }\nlist table inet teskvpn\n";
  ASSERT_EQ(::write(input[1], commands.data(), commands.size()),
            static_cast<ssize_t>(commands.size()));
  // Its listing of the table says it holds it.
  std::string listed;
  pollfd ready{output[0], POLLIN, 0};
  while (listed.find("flags owner") == std::string::npos && ::poll(&ready, 1, 5000) == 1) {
    char buffer[256];
    const ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n <= 0) break;
    listed.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(listed.find("flags owner"), std::string::npos) << listed;

  const std::string failure = inside([&]() -> std::string {
    std::string problems;
    auto flow = TunPacketFlow::open();
    try {
      network()->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
      problems += "applied; ";
    } catch (const TunnelNetworkError& error) {
      if (error.step() != TunnelNetworkStep::packetFilter || error.errorNumber() != EPERM) {
        problems += std::string("apply failed at ") + nameOf(error.step()) + " errno " +
                    std::to_string(error.errorNumber()) + "; ";
      }
    }
    flow->close();
    try {
      network()->restoreAtStartup();
    } catch (const TunnelNetworkError& error) {
      problems += std::string("restore failed at ") + nameOf(error.part()) + " errno " +
                  std::to_string(error.errorNumber()) + "; ";
    }
    if (TunnelTestNamespaces::output("nft list table inet teskvpn").find("flags owner") ==
        std::string::npos) {
      problems += "their table is gone; ";
    }
    if (!fs::exists(root_ / "state" / TunnelStateJournal::fileName)) return problems;
    return problems + "a journal left; ";
  });
  EXPECT_EQ(failure, "");
  EXPECT_NE(
      TunnelTestNamespaces::output("ip netns exec " + namespaces_->inside() + " nft list tables")
          .find("teskvpn"),
      std::string::npos);  // theirs, untouched

  // The other program ends: its table goes with it.
  ::close(input[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(output[0]);
  EXPECT_EQ(inside([&] {
              network()->restoreAtStartup();
              return std::string();
            }),
            "");
  EXPECT_EQ(snapshot(), before);
}

// A UDP datagram from `source` to `destination`:`port` as an IPv4 packet with its header
// checksum (the UDP checksum left out, as IPv4 allows).
std::vector<std::uint8_t> udpPacket(const char* source, const char* destination, int port) {
  std::vector<std::uint8_t> packet(20 + 8 + 4, 0);
  packet[0] = 0x45;
  testing::putBigEndian16(&packet[2], static_cast<std::uint16_t>(packet.size()));
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  ::inet_pton(AF_INET, source, &packet[12]);
  ::inet_pton(AF_INET, destination, &packet[16]);
  testing::putBigEndian16(&packet[10],
                          testing::checksumOf(testing::checksumSum(packet.data(), 20)));
  testing::putBigEndian16(&packet[20], 40000);
  testing::putBigEndian16(&packet[22], static_cast<std::uint16_t>(port));
  testing::putBigEndian16(&packet[24], 12);
  return packet;
}

// Sends a DHCP-sized datagram from port 68 on a socket bound to eth0 (as a DHCP client does).
void sendDhcpRequest(const char* destination) {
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
    sendDhcpRequest("203.0.113.9");
    fromTunnel();
    if (const long leaked = namespaces_->leakedPackets(); leaked != 0) {
      problems += std::to_string(leaked) + " left besides the link's DHCP; ";
    }
    sendDhcpRequest("255.255.255.255");
    std::this_thread::sleep_for(200ms);
    if (namespaces_->leakedPackets() != 1) problems += "the broadcast DHCP request did not pass; ";
    net->remove();
    flow->close();
    return problems;
  });
  EXPECT_EQ(failure, "");
}

TEST_F(TunnelNetworkNamespaceTest, WithoutIPv6TheRulesetHasNoIPv6PartsAndNftablesTakesIt) {
  TunnelNetworkSettings settings = plan(false);
  settings.excludedRoutes = {{"203.0.113.0", 24}};
  LeakBlockingPolicy policy = LeakBlockingPolicy::make(settings, 7);
  policy.ipv6 = false;
  const std::string script = policy.script();
  EXPECT_EQ(script.find("ip6"), std::string::npos) << script;
  EXPECT_EQ(script.find("icmpv6"), std::string::npos) << script;
  EXPECT_NE(script.find("255.255.255.255"), std::string::npos) << script;
  const fs::path file = root_ / "ruleset.nft";
  std::ofstream(file) << script;
  EXPECT_TRUE(TunnelTestNamespaces::run("ip netns exec " + namespaces_->inside() +
                                        " nft --check -f " + file.string()))
      << script;
}

// The service runs for the tunnel's whole life but needs libnftables only for a transaction: the
// filter leaves it (and the libraries it pulls in) to its helper process, whatever the outcome.
TEST_F(TunnelNetworkNamespaceTest, TheFilterUnloadsNftablesAfterEveryTransaction) {
  const auto nftablesMapped = [] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("libnftables") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_FALSE(nftablesMapped()) << "something else in this test loaded libnftables";
  EXPECT_EQ(inside([&]() -> std::string {
              NftablesPacketFilter filter;
              std::string result;
              filter.install(LeakBlockingPolicy::make(plan(true), 7));
              if (nftablesMapped()) result += "mapped after install; ";
              if (!filter.remove()) result += "table not there to remove; ";
              if (filter.remove()) result += "table removed twice; ";
              if (nftablesMapped()) result += "mapped after remove; ";
              return result;
            }),
            "");
}

// Our table carries our mark; a table of its name without it is another program's. A connect
// over one fails at the leak blocking with EPERM, and neither the failed apply's undo nor the
// start-up restore changes it (same listing, same handles). A table with our mark, as a killed
// run of ours leaves it, is the control: the apply replaces it and the restore deletes it.
TEST_F(TunnelNetworkNamespaceTest, OnlyATableWithOurMarkIsReplacedOrDeleted) {
  struct Case {
    const char* name;
    const char* commands;  // nft script that makes the table
    bool ours;
  };
  const std::string mark = LeakBlockingPolicy::tableMark;
  const std::string markedTable =
      "add table inet teskvpn { comment \"" + mark +
      "\"; }\n"
      "add chain inet teskvpn output { type filter hook output priority 0; policy drop; }\n";
  const Case cases[] = {
      {"another program's, with its chain and rule",
       "add table inet teskvpn\n"
       "add chain inet teskvpn theirs { type filter hook output priority 10; policy accept; }\n"
       "add rule inet teskvpn theirs tcp dport 22 counter accept\n",
       false},
      {"another program's, with a comment of its own",
       "add table inet teskvpn { comment \"not brenn.teskvpn leak blocking\"; }\n", false},
      {"ours, as a killed run left it (control)", markedTable.c_str(), true},
  };
  const fs::path script = root_ / "table.nft";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(script, std::ios::trunc) << c.commands;
    EXPECT_EQ(
        inside([&]() -> std::string {
          if (!TunnelTestNamespaces::run("nft -f " + script.string())) return "set-up";
          const std::string listing = "nft -a list table inet teskvpn";
          const std::string before = TunnelTestNamespaces::output(listing);
          std::string problems;
          auto flow = TunPacketFlow::open();
          try {
            network()->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
            if (!c.ours) problems += "applied over it; ";
            if (TunnelTestNamespaces::output(listing) == before) problems += "not replaced; ";
          } catch (const TunnelNetworkError& error) {
            if (c.ours || error.step() != TunnelNetworkStep::packetFilter ||
                error.errorNumber() != EPERM) {
              problems += std::string("apply failed at ") + nameOf(error.step()) + " errno " +
                          std::to_string(error.errorNumber()) + "; ";
            }
          }
          flow->close();
          if (!c.ours && TunnelTestNamespaces::output(listing) != before) {
            problems += "changed by the connect; ";
          }
          try {
            network()->restoreAtStartup();
          } catch (const TunnelNetworkError& error) {
            problems += std::string("restore failed at ") + nameOf(error.part()) + " errno " +
                        std::to_string(error.errorNumber()) + "; ";
          }
          const std::string after = TunnelTestNamespaces::output(listing);
          if (c.ours ? after.find("table inet teskvpn {") != std::string::npos : after != before) {
            problems += "after the restore: " + after + "; ";
          }
          TunnelTestNamespaces::run("nft delete table inet teskvpn 2>/dev/null");
          return problems;
        }),
        "");
  }
}

// Our table is known by the mark among its own attributes, however a listing prints them (an
// admin's `flags dormant` comes before the comment there), and found by the start-up without a
// journal. The earlier release made its table without a mark: it is ours only where a journal of
// ours names it, and only in exactly the shape that release made (its three chains, their hooks,
// priority 0 and policy drop). Any other table of our name stays as it is.
TEST_F(TunnelNetworkNamespaceTest, OurTableIsKnownByItsMarkOrByTheJournalOfTheEarlierRelease) {
  enum class Undo { stop, startUpWithJournal, startUpWithoutJournal };
  struct Case {
    const char* name;
    bool earlier;          // the earlier release's table instead of the one our apply made
    std::string commands;  // nft commands run on the table then (its name: T)
    Undo undo;
    bool removed;
  };
  const std::string dormant = "add table inet T { flags dormant; }\n";
  // What the earlier release installed: the same chains and rules, in a table without a mark,
  // and a journal of the same version that names it.
  const std::string earlier = LeakBlockingPolicy::make(plan(false), 7).script();
  // The same with a comment of another program's (a table's comment is set only as it is made).
  std::string commented = earlier;
  commented.insert(commented.find('\n') + 1, " comment \"theirs\"\n");
  const Case cases[] = {
      {"ours, flagged dormant by an admin, at the stop", false, dormant, Undo::stop, true},
      {"ours, flagged dormant, at a start-up without a journal", false, dormant,
       Undo::startUpWithoutJournal, true},
      {"ours, at a start-up without a journal", false, "", Undo::startUpWithoutJournal, true},
      {"the earlier release's, named by the journal", true, "", Undo::startUpWithJournal, true},
      {"the earlier release's, flagged dormant, named by the journal", true, dormant,
       Undo::startUpWithJournal, true},
      {"the earlier release's, without a journal", true, "", Undo::startUpWithoutJournal, false},
      {"the earlier shape with one more chain, named by the journal", true,
       "add chain inet T theirs\n", Undo::startUpWithJournal, false},
      {"the earlier shape with the forward chain accepting, named by the journal", true,
       "add chain inet T forward { type filter hook forward priority 0; policy accept; }\n",
       Undo::startUpWithJournal, false},
      {"the earlier shape with a comment of another's, named by the journal", true,
       "delete table inet T\n" + commented, Undo::startUpWithJournal, false},
  };
  std::ofstream(root_ / "earlier.nft") << earlier;
  const fs::path journal = root_ / "state" / TunnelStateJournal::fileName;
  const fs::path script = root_ / "change.nft";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string commands = c.commands;
    for (auto at = commands.find(" T"); at != std::string::npos; at = commands.find(" T", at)) {
      commands.replace(at, 2, std::string(" ") + LeakBlockingPolicy::tableName);
    }
    std::ofstream(script, std::ios::trunc) << commands;
    EXPECT_EQ(inside([&]() -> std::string {
                std::string problems;
                auto flow = TunPacketFlow::open();
                auto live = network();
                live->apply(plan(false), {flow->deviceName(), flow->interfaceIndex()});
                if (c.earlier) {
                  live->remove();
                  if (!TunnelTestNamespaces::run("nft -f " + (root_ / "earlier.nft").string())) {
                    return "set-up of the earlier table";
                  }
                  if (c.undo == Undo::startUpWithJournal) {
                    std::ofstream(journal) << R"({"version": 1, "packetFilter": true,)"
                                           << R"( "routes": [], "addresses": []})";
                  }
                }
                if (!commands.empty() && !TunnelTestNamespaces::run("nft -f " + script.string())) {
                  return "set-up";
                }
                if (c.undo == Undo::startUpWithoutJournal) fs::remove(journal);
                const std::string listing = "nft -a list table inet teskvpn";
                const std::string before = TunnelTestNamespaces::output(listing);
                try {
                  if (c.undo == Undo::stop) {
                    live->remove();
                  } else {
                    network()->restoreAtStartup();
                  }
                } catch (const TunnelNetworkError& error) {
                  problems += std::string("undo failed at ") + nameOf(error.part()) + " errno " +
                              std::to_string(error.errorNumber()) + "; ";
                }
                flow->close();
                const std::string after = TunnelTestNamespaces::output(listing);
                if (c.removed && after.find("table inet teskvpn {") != std::string::npos) {
                  problems += "left in place: " + after + "; ";
                }
                if (!c.removed && after != before) problems += "changed: " + after + "; ";
                if (fs::exists(journal)) problems += "journal left; ";
                TunnelTestNamespaces::run("nft delete table inet teskvpn 2>/dev/null");
                return problems;
              }),
              "");
  }
}

// Another program may delete our table while the tunnel is up and make one of its own under the
// same name. The disconnect then finds a table of our name without our mark: it is theirs, and it
// stays exactly as they made it (same listing, same handles), while the rest of the disconnect
// goes through. Our own table, still there at the disconnect, is the control: it is deleted.
TEST_F(TunnelNetworkNamespaceTest, ATableSwappedInByAnotherProgramOutlivesTheDisconnect) {
  struct Case {
    const char* name;
    const char* theirs;  // nft script that makes their table in place of ours; none: ours stays
  };
  const std::string mark = LeakBlockingPolicy::tableMark;
  const std::string longerMark = "add table inet teskvpn { comment \"" + mark + " (theirs)\"; }\n";
  const Case cases[] = {
      {"ours, left in place (control)", nullptr},
      {"another program's, with its chain and rule",
       "add table inet teskvpn\n"
       "add chain inet teskvpn theirs { type filter hook output priority 10; policy accept; }\n"
       "add rule inet teskvpn theirs tcp dport 22 counter accept\n"},
      {"another program's, with a comment of its own",
       "add table inet teskvpn { comment \"not brenn.teskvpn leak blocking\"; }\n"},
      {"another program's, whose comment begins with our mark", longerMark.c_str()},
  };
  const fs::path script = root_ / "theirs.nft";
  const std::string listing = "nft -a list table inet teskvpn 2>/dev/null";
  auto disconnect = [&](const Case& c) -> std::string {
    auto flow = TunPacketFlow::open();
    // The real layers, with a time-out over each firewall transaction that a very busy machine
    // does not reach: what is checked is what the transaction does to the table.
    LinuxTunnelNetwork::Layers layers;
    layers.routes = std::make_unique<NetlinkRouteTable>();
    auto filter = std::make_unique<NftablesPacketFilter>();
    filter->setTransactionTimeout(std::chrono::seconds(60));
    layers.filter = std::move(filter);
    layers.resolvers = std::make_unique<LinuxResolverSetup>(resolvConf(), root_ / "state");
    auto tunnel = std::make_unique<LinuxTunnelNetwork>(root_ / "state", std::move(layers));
    tunnel->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
    if (TunnelTestNamespaces::output(listing).find(mark) == std::string::npos) {
      return "our table did not go in";
    }
    if (c.theirs && (!TunnelTestNamespaces::run("nft delete table inet teskvpn") ||
                     !TunnelTestNamespaces::run("nft -f " + script.string()))) {
      return "their table could not be made";
    }
    const std::string before = TunnelTestNamespaces::output(listing);
    std::string problems;
    try {
      tunnel->remove();
    } catch (const TunnelNetworkError& error) {
      problems += std::string("the disconnect failed at ") + nameOf(error.part()) + " errno " +
                  std::to_string(error.errorNumber()) + "; ";
    }
    flow->close();
    const std::string after = TunnelTestNamespaces::output(listing);
    if (!c.theirs && after.find("table inet teskvpn {") != std::string::npos) {
      problems += "our table outlived the disconnect: " + after;
    }
    if (c.theirs && after != before) {
      problems += "the disconnect changed another program's table of our name; before:\n" + before +
                  "after:\n" + after;
    }
    return problems;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.theirs) std::ofstream(script, std::ios::trunc) << c.theirs;
    const std::string problems = inside([&] { return disconnect(c); });
    TunnelTestNamespaces::run("ip netns exec " + namespaces_->inside() +
                              " nft delete table inet teskvpn 2>/dev/null");
    EXPECT_EQ(problems, "");
  }
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The process that asks, in a forked child, as the service does: enters the namespace at
// `insidePath`, starts `helper` there with `end` as its standard input and output, says the
// helper's pid on `report`, hands it `request` over `own` (then its end too, with `endRequest`)
// and says the pid again. Alive, it takes the answer, reaps the helper, says the answer's error
// and waits to be killed. Exits 2 when the namespace cannot be entered, 4 to 9 at a failed step.
[[noreturn]] void runAsker(const std::string& insidePath, const fs::path& helper, int own, int end,
                           int report, const std::string& request, bool endRequest) {
  const int fd = ::open(insidePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(2);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(end, STDIN_FILENO);
    ::dup2(end, STDOUT_FILENO);
    ::execl(helper.c_str(), helper.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(end);
  if (child < 0 || ::write(report, &child, sizeof child) != sizeof child) ::_exit(4);
  if (!writeAll(own, request)) ::_exit(5);
  if (endRequest) ::shutdown(own, SHUT_WR);
  if (::write(report, &child, sizeof child) != sizeof child) ::_exit(6);
  NftablesTransaction::Answer answer;
  if (::read(own, &answer, sizeof answer) != sizeof answer) ::_exit(7);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) ::_exit(8);
  if (::write(report, &answer.error, sizeof answer.error) != sizeof answer.error) ::_exit(9);
  for (;;) ::pause();
}

// A firewall helper outlives no service. The helper takes an install request and is held
// stopped; then the process that asked is killed, as the service would be, and the helper goes
// on: it must end without installing anything, since the restore after the kill may already have
// looked for our table. The same helper let go with the asking process alive installs the table
// (the control that the request itself was sound).
TEST_F(TunnelNetworkNamespaceTest, TheHelperEndsWithTheProcessThatAskedAndInstallsNothingAfterIt) {
  const fs::path helper = NftablesPacketFilter::defaultHelper();
  ASSERT_NE(helper, fs::path("/proc/self/exe")) << "no helper executable beside the tests";
  const std::string request = std::string(NftablesTransaction::installVerb) + "\n" +
                              LeakBlockingPolicy::make(plan(true), 7).script();
  const std::string insidePath = "/run/netns/" + namespaces_->inside();
  // Orphans of the killed asker come back to this process, which reaps them itself.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool killAsker : {false, true}) {
    SCOPED_TRACE(killAsker ? "asker killed" : "asker alive (control)");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t asker = ::fork();
    ASSERT_GE(asker, 0);
    if (asker == 0) {
      // The asker hands over the whole request and its end, on a socket no one else holds.
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) ::_exit(3);
      runAsker(insidePath, helper, ends[0], ends[1], report[1], request, true);
    }
    ::close(report[1]);
    pid_t helperPid = -1;
    ASSERT_EQ(::read(report[0], &helperPid, sizeof helperPid),
              static_cast<ssize_t>(sizeof helperPid));
    ASSERT_EQ(::kill(helperPid, SIGSTOP), 0);
    // Its end is waited on through this handle, readable once it has exited.
    // (Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage: the system call itself.)
    const int helperHandle = static_cast<int>(::syscall(SYS_pidfd_open, helperPid, 0));
    ASSERT_GE(helperHandle, 0) << std::strerror(errno);
    pid_t again = -1;
    ASSERT_EQ(::read(report[0], &again, sizeof again), static_cast<ssize_t>(sizeof again))
        << "the asker did not hand over its request";
    int status = 0;
    if (killAsker) {
      ASSERT_EQ(::kill(asker, SIGKILL), 0);
      ASSERT_EQ(::waitpid(asker, &status, 0), asker);
      ASSERT_EQ(::kill(helperPid, SIGCONT), 0);
      // The orphaned helper is this process's now: it ends, answering nobody or killed.
      pollfd end{helperHandle, POLLIN, 0};
      ASSERT_EQ(::poll(&end, 1, 20000), 1) << "the helper did not end within 20 s";
      ASSERT_EQ(::waitpid(helperPid, &status, 0), helperPid);
    } else {
      ASSERT_EQ(::kill(helperPid, SIGCONT), 0);
      pollfd done{report[0], POLLIN, 0};
      ASSERT_EQ(::poll(&done, 1, 20000), 1) << "the helper gave no answer within 20 s";
      int error = -1;
      ASSERT_EQ(::read(report[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
      EXPECT_EQ(error, 0) << std::strerror(error);
      ::kill(asker, SIGKILL);
      ::waitpid(asker, &status, 0);
    }
    ::close(report[0]);
    ::close(helperHandle);
    const std::string tables =
        TunnelTestNamespaces::output("ip netns exec " + namespaces_->inside() + " nft list tables");
    EXPECT_EQ(tables.find("teskvpn") != std::string::npos, !killAsker) << tables;
    TunnelTestNamespaces::run("ip netns exec " + namespaces_->inside() +
                              " nft delete table inet teskvpn");
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The helper dies with the process that asked also while it is still taking its request, and
// whether or not anyone else has that process's end of the socket open (a child the service
// forked that has not yet exec'd holds it): then no hang-up ever reaches the helper, and only
// the asker's death can stop it. The asker hands over a request of four socket buffers but its
// last line; once the whole of it but one buffer has been taken, the helper is reading, well
// past its start. Then the asker is killed, and this process, which has kept a copy of the
// asker's end, sends the last line and its end, as the service would have: the helper must not
// be there to take it. With the asker alive (the control), the same request installs the table.
TEST_F(TunnelNetworkNamespaceTest, AHelperTakingItsRequestDiesWithTheProcessThatAsked) {
  const fs::path helper = NftablesPacketFilter::defaultHelper();
  ASSERT_NE(helper, fs::path("/proc/self/exe")) << "no helper executable beside the tests";
  // Comment lines make the request four times the socket's send buffer; nftables passes over
  // them.
  int sendBuffer = 0;
  {
    int probe[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, probe), 0);
    socklen_t length = sizeof sendBuffer;
    ASSERT_EQ(::getsockopt(probe[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length), 0);
    ::close(probe[0]);
    ::close(probe[1]);
  }
  std::string request = std::string(NftablesTransaction::installVerb) + "\n" +
                        LeakBlockingPolicy::make(plan(true), 7).script();
  const std::string padding = "# " + std::string(77, '-') + "\n";
  while (request.size() < 4u * static_cast<std::size_t>(sendBuffer)) request += padding;
  const std::string lastLine = "# the end of the request\n";
  const std::string insidePath = "/run/netns/" + namespaces_->inside();
  // Orphans of the killed asker come back to this process, which reaps them itself.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool killAsker : {false, true}) {
    SCOPED_TRACE(killAsker ? "asker killed" : "asker alive (control)");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const pid_t asker = ::fork();
    ASSERT_GE(asker, 0);
    // The asker hands over the request but its last line, and not its end.
    if (asker == 0) runAsker(insidePath, helper, ends[0], ends[1], report[1], request, false);
    ::close(report[1]);
    ::close(ends[1]);
    pid_t helperPid = -1;
    ASSERT_EQ(::read(report[0], &helperPid, sizeof helperPid),
              static_cast<ssize_t>(sizeof helperPid));
    // Its end is waited on through this handle, readable once it has exited.
    const int helperHandle = static_cast<int>(::syscall(SYS_pidfd_open, helperPid, 0));
    ASSERT_GE(helperHandle, 0) << std::strerror(errno);
    pid_t again = -1;
    ASSERT_EQ(::read(report[0], &again, sizeof again), static_cast<ssize_t>(sizeof again))
        << "the asker did not hand over its request";
    int status = 0;
    if (killAsker) {
      ASSERT_EQ(::kill(asker, SIGKILL), 0);
      ASSERT_EQ(::waitpid(asker, &status, 0), asker);
    }
    // The rest of the request, and its end, from the copy of the asker's end kept here.
    (void)!::send(ends[0], lastLine.data(), lastLine.size(), MSG_NOSIGNAL);
    ::shutdown(ends[0], SHUT_WR);
    if (killAsker) {
      pollfd end{helperHandle, POLLIN, 0};
      ASSERT_EQ(::poll(&end, 1, 120000), 1) << "the helper did not end within 120 s";
      ASSERT_EQ(::waitpid(helperPid, &status, 0), helperPid);
    } else {
      pollfd done{report[0], POLLIN, 0};
      ASSERT_EQ(::poll(&done, 1, 120000), 1) << "the helper gave no answer within 120 s";
      int error = -1;
      ASSERT_EQ(::read(report[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
      EXPECT_EQ(error, 0) << std::strerror(error);
      ::kill(asker, SIGKILL);
      ::waitpid(asker, &status, 0);
    }
    ::close(ends[0]);
    ::close(report[0]);
    ::close(helperHandle);
    const std::string tables =
        TunnelTestNamespaces::output("ip netns exec " + namespaces_->inside() + " nft list tables");
    EXPECT_EQ(tables.find("teskvpn") != std::string::npos, !killAsker)
        << (killAsker ? "the helper outlived the process that asked and installed our table "
                        "after it was killed: "
                      : "the request installed nothing for a live asker: ")
        << tables;
    TunnelTestNamespaces::run("ip netns exec " + namespaces_->inside() +
                              " nft delete table inet teskvpn");
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The helper knows nothing of the service's environment (systemd's NOTIFY_SOCKET and LISTEN_*
// above all) and writes to no standard error of the service's. The helper here records its own
// start and answers success; this process's environment is the positive control.
TEST_F(TunnelNetworkNamespaceTest, TheHelperStartsWithAnEmptyEnvironmentAndNoStandardErrorOfOurs) {
  const fs::path helper = root_ / "records.sh";
  std::ofstream(helper) << "#!/bin/sh\n"
                        << "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > " << root_ / "environ"
                        << "\n/usr/bin/readlink /proc/$$/fd/2 > " << root_ / "stderr"
                        << "\nexec /usr/bin/head -c 8 /dev/zero\n";
  fs::permissions(helper, fs::perms::owner_all);
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1), 0);
  ASSERT_EQ(::setenv("LISTEN_FDS", "1", 1), 0);
  std::string problems;
  try {
    NftablesPacketFilter(helper).install(LeakBlockingPolicy::make(plan(true), 7));
  } catch (const std::system_error& error) {
    problems = error.what();
  }
  ASSERT_NE(std::getenv("NOTIFY_SOCKET"), nullptr);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("LISTEN_FDS");
  EXPECT_EQ(problems, "");
  ASSERT_TRUE(fs::exists(root_ / "environ")) << "the helper did not run";
  std::ifstream environment(root_ / "environ");
  std::stringstream variables;
  variables << environment.rdbuf();
  EXPECT_EQ(variables.str(), "");
  std::ifstream standardError(root_ / "stderr");
  std::string target;
  std::getline(standardError, target);
  EXPECT_EQ(target, "/dev/null");
}

// The time-out bounds the whole transaction: a helper that takes its request a little at a time
// cannot stretch it by taking a little more before each send would time out. (A policy with
// very many excluded prefixes makes a request of some megabytes, far beyond the socket's
// buffer; the helper takes 128 KiB, more than one of the socket's buffers, every 0.5 s, so a
// transaction bounded per send would last some 12 s.)
TEST_F(TunnelNetworkNamespaceTest, TheTimeOutCoversTakingTheRequestAndAnsweringIt) {
  const fs::path helper = root_ / "reads-slowly.sh";
  std::ofstream(helper) << "#!/bin/sh\n"
                        << "while :; do /usr/bin/head -c 131072 >/dev/null; /usr/bin/sleep 0.5; "
                           "done\n";
  fs::permissions(helper, fs::perms::owner_all);
  LeakBlockingPolicy policy = LeakBlockingPolicy::make(plan(false), 7);
  for (int i = 0; i < 120000; ++i) {
    policy.excluded.push_back({"10." + std::to_string(i >> 16 & 255) + "." +
                                   std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255),
                               32});
  }
  ASSERT_GT(policy.script().size(), 3u * 1024 * 1024);
  NftablesPacketFilter filter(helper);
  filter.setTransactionTimeout(1000ms);
  auto outcome = std::async(std::launch::async, [&]() -> std::string {
    try {
      filter.install(policy);
      return "installed";
    } catch (const std::system_error& error) {
      return error.what();
    }
  });
  ASSERT_EQ(outcome.wait_for(6s), std::future_status::ready)
      << "the transaction was still running 6 s after it started, with a time-out of 1 s";
  EXPECT_NE(outcome.get().find("gave no answer within 1000 ms and was killed"), std::string::npos);
}

// A connect starts the leak blocking's transaction process ahead of its apply. That process must
// hold none of the service's descriptors while it waits, must run the apply's transaction when
// it comes, and must be gone (reaped, not a zombie) once the transaction ran or was given up;
// one killed from outside while it waits must not fail the apply.
TEST_F(TunnelNetworkNamespaceTest, APreparedTransactionProcessRunsTheNextTransactionOrGoes) {
  struct Case {
    const char* name;
    bool killWhileWaiting;
    bool release;  // given up instead of installing
  };
  const Case cases[] = {
      {"taken by the install", false, false},
      {"killed while it waits", true, false},
      {"given up", false, true},
  };
  const LeakBlockingPolicy policy = LeakBlockingPolicy::make(plan(true), 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inside([&]() -> std::string {
                std::string problems;
                // One of the service's descriptors: its peer must see the end of the stream
                // once the service closes it, even while the child waits.
                int ours[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ours) != 0) {
                  return "no socket pair";
                }
                NftablesPacketFilter filter;
                filter.prepare();
                const auto child = filter.preparedChild();
                if (!child) return "nothing prepared";
                ::close(ours[0]);
                pollfd peer{ours[1], POLLIN, 0};
                char byte;
                if (::poll(&peer, 1, 5000) != 1 || ::read(ours[1], &byte, 1) != 0) {
                  problems += "the child holds our descriptor; ";
                }
                ::close(ours[1]);

                if (c.killWhileWaiting) {
                  ::kill(*child, SIGKILL);
                  siginfo_t info{};
                  ::waitid(P_PID, static_cast<id_t>(*child), &info, WEXITED | WNOWAIT);
                }
                if (c.release) {
                  filter.releasePrepared();
                  if (filter.remove()) problems += "a table without an install; ";
                } else {
                  filter.install(policy);
                  if (!TunnelTestNamespaces::run("nft list table inet teskvpn")) {
                    problems += "no table after the install; ";
                  }
                  if (!filter.remove()) problems += "table not there to remove; ";
                }
                if (filter.preparedChild()) problems += "still prepared; ";
                if (::kill(*child, 0) == 0 || errno != ESRCH) problems += "child not reaped; ";
                return problems;
              }),
              "");
  }
}

// A transaction process that hangs, or ends without an answer, fails the transaction within the
// time-out with a reason that says what became of it, and is gone afterwards. The healthy
// helper through the same filter is the control: it answers and installs. Only the hanging one
// waits out a short time-out (3 s); the others get a patience, since a real transaction took
// longer than 3 s on a busy machine.
TEST_F(TunnelNetworkNamespaceTest, AStuckOrLostTransactionProcessFailsTheTransactionWithItsReason) {
  const fs::path hangs = root_ / "hangs.sh";
  const fs::path dies = root_ / "dies.sh";
  std::ofstream(hangs) << "#!/bin/sh\nexec sleep 600\n";
  std::ofstream(dies) << "#!/bin/sh\nexit 3\n";
  fs::permissions(hangs, fs::perms::owner_all);
  fs::permissions(dies, fs::perms::owner_all);
  struct Case {
    const char* name;
    fs::path executable;
    int error;  // 0: installed
    const char* reason;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"hangs", hangs, ETIMEDOUT, "gave no answer within 3000 ms and was killed", 3000ms},
      {"ends without an answer", dies, ECHILD, "exited with status 3 without an answer", 60000ms},
      {"the helper (control)", "/proc/self/exe", 0, "", 60000ms},
  };
  const LeakBlockingPolicy policy = LeakBlockingPolicy::make(plan(true), 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inside([&]() -> std::string {
                NftablesPacketFilter filter(c.executable);
                filter.setTransactionTimeout(c.timeout);
                filter.prepare();
                const auto child = filter.preparedChild();
                if (!child) return "nothing prepared";
                std::string problems;
                try {
                  filter.install(policy);
                  if (c.error) problems += "installed; ";
                  if (!filter.remove()) problems += "table not there to remove; ";
                } catch (const std::system_error& error) {
                  if (error.code().value() != c.error) {
                    problems += "errno " + std::to_string(error.code().value()) + "; ";
                  }
                  if (std::string(error.what()).find(c.reason) == std::string::npos) {
                    problems += std::string("reason: ") + error.what() + "; ";
                  }
                }
                if (::kill(*child, 0) == 0 || errno != ESRCH) problems += "child not reaped; ";
                return problems;
              }),
              "");
  }
}

// A TUN device of ours lives only while its owner's descriptor is open: while one is in the
// namespace, a service and a restore are refused as by a live service, whatever became of the
// lock's file (a folder of the test's own stands for one deleted, or a /run of a restore's own).
// Another program's TUN devices refuse nothing: a live one of another name, and a persistent one
// of our name.
TEST_F(TunnelNetworkNamespaceTest, ALiveTunnelDeviceOfOursRefusesTheLockWhateverItsFileSays) {
  const fs::path run = root_ / "run";
  EXPECT_EQ(inside([&]() -> std::string {
              auto outcome = [&](bool service) -> std::string {
                fs::remove_all(run);
                const auto got = service ? NetworkStateLock::forService(0ms, run)
                                         : NetworkStateLock::forRestore(0ms, run);
                if (got) return "acquired";
                if (got.refusal == NetworkStateLock::Refusal::liveService) return "live service";
                return "refused: " + got.why;
              };
              std::string problems;
              auto expect = [&](const char* when, const std::string& wanted) {
                for (const bool service : {false, true}) {
                  const std::string got = outcome(service);
                  if (got != wanted) {
                    problems +=
                        std::string(when) + (service ? ", service: " : ", restore: ") + got + "; ";
                  }
                }
              };
              auto theirs = TunPacketFlow::open("tun%d");
              if (!TunnelTestNamespaces::run("ip tuntap add dev teskvpn9 mode tun vnet_hdr")) {
                return "set-up of the persistent device";
              }
              expect("another program's devices", "acquired");
              {
                auto ours = TunPacketFlow::open();
                expect("ours alive", "live service");
              }
              expect("ours closed", "acquired");
              TunnelTestNamespaces::run("ip link del teskvpn9");
              return problems;
            }),
            "");
}

// A journal outlives reboots, when names and indexes are handed out again: from one that names
// another program's route or device, only what carries our marks or lives on a device of ours
// is removed, and each thing removed is logged.
TEST_F(TunnelNetworkNamespaceTest, AJournalRemovesOnlyWhatIsOursAndLogsWhatItRemoves) {
  const fs::path journal = root_ / "state" / TunnelStateJournal::fileName;
  const std::string ns = "ip -n " + namespaces_->inside() + " ";
  const std::string defaultRoute = "route replace default via 192.0.2.1 dev eth0 proto ";
  const std::string original = TunnelTestNamespaces::output(ns + "route show default");
  struct Case {
    const char* name;
    std::string setUp;     // what the other program does (ip commands in the namespace)
    std::string device;    // the device the journal names with its addresses; none: a route
    std::string tearDown;  // ends the other program's state
  };
  const Case cases[] = {
      {"the default route made proto static (as systemd-networkd makes it)",
       ns + defaultRoute + "static", "", ns + defaultRoute + "boot"},
      {"another program's live TUN device", ns + "addr add 10.99.0.1/24 dev tun7", "tun7", ""},
      {"a persistent TUN device of our name",
       ns + "tuntap add dev teskvpn9 mode tun vnet_hdr && " + ns +
           "addr add 10.99.0.1/24 dev teskvpn9",
       "teskvpn9", ns + "link del teskvpn9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> logged;
    std::mutex loggedLock;
    EXPECT_EQ(inside([&]() -> std::string {
                std::unique_ptr<TunPacketFlow> theirs;
                if (c.device == "tun7") theirs = TunPacketFlow::open("tun7");
                if (!TunnelTestNamespaces::run(c.setUp)) return "set-up";
                const std::string before = snapshot();
                {
                  // Killed while connected: the device goes with the process, the journal
                  // stays.
                  auto flow = TunPacketFlow::open();
                  network()->apply(plan(false), {flow->deviceName(), flow->interfaceIndex()});
                }
                std::ifstream in(journal);
                std::stringstream text;
                text << in.rdbuf();
                Json::Value written = JsonReader().parseObject(text.str()).raw();
                if (c.device.empty()) {
                  Json::Value route(Json::objectValue);
                  route["address"] = "0.0.0.0";
                  route["prefix"] = 0;
                  route["kind"] = "unicast";
                  route["gateway"] = "192.0.2.1";
                  route["index"] = static_cast<int>(::if_nametoindex("eth0"));
                  written["routes"].append(route);
                } else {
                  written["device"]["name"] = c.device;
                  written["device"]["index"] = static_cast<int>(::if_nametoindex(c.device.c_str()));
                  Json::Value address(Json::objectValue);
                  address["address"] = "10.99.0.1";
                  address["prefix"] = 24;
                  written["addresses"].append(address);
                }
                std::ofstream(journal, std::ios::trunc) << JsonWriter::write(written);
                {
                  LogCaptureSink capture([&](const LogLine& line) {
                    std::lock_guard<std::mutex> guard(loggedLock);
                    logged.push_back(line.message);
                  });
                  network()->restoreAtStartup();
                }
                std::string problems;
                if (snapshot() != before) problems += "not as before:\n" + snapshot();
                if (!TunnelTestNamespaces::run(c.tearDown.empty() ? "true" : c.tearDown)) {
                  problems += "tear-down";
                }
                return problems;
              }),
              "");
    std::string text;
    for (const std::string& line : logged) text += line + "\n";
    // What the kill left of ours: the server's route, the unreachable IPv6 halves, the table.
    for (const char* removed : {"removed route 198.51.100.7/32", "removed route ::/1",
                                "removed route 8000::/1", "removed the leak-blocking table"}) {
      EXPECT_NE(text.find(removed), std::string::npos) << removed << " in:\n" << text;
    }
    for (const char* kept : {"removed route 0.0.0.0/0", "removed address 10.99.0.1"}) {
      EXPECT_EQ(text.find(kept), std::string::npos) << kept << " in:\n" << text;
    }
    EXPECT_FALSE(fs::exists(journal));
  }
  EXPECT_EQ(TunnelTestNamespaces::output(ns + "route show default"), original);
}

}  // namespace
}  // namespace tesk::platform
