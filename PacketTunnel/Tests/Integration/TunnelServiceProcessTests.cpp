// The tunnel service executable in the client's network namespace against Debian's OpenVPN 2.6
// server: start options from an admission reply, the real TUN, routes, DNS and leak blocking,
// stop codes, crash restore and signals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/openvpn/OVAdmissionAPI.hpp"
#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "TeskCore/openvpn/OVStartOptions.hpp"
#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskPlatform/service/TunnelServiceConnection.hpp"
#include "TeskPlatform/tunnel/NetworkStateLock.hpp"
#include "TeskSupport/DurableFile.hpp"
#include "TeskSupport/Json.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakeMembershipServer.hpp"
#include "Testing/FakeSysfsTree.hpp"
#include "Testing/IcmpEcho.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/OVFixtureScript.hpp"
#include "Testing/ServerFixture.hpp"
#include "Testing/TunnelServiceProcess.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using ovpn::testing::ServerFixture;
using platform::TunnelServiceConnection;
using testing::readText;
using testing::shell;

// Runs `fn` on a thread of its own inside network namespace `netns`.
template <class F>
auto inNamespace(const std::string& netns, F fn) {
  using R = decltype(fn());
  R result{};
  std::thread worker([&] {
    const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    result = fn();
  });
  worker.join();
  return result;
}

// One ICMP echo to `address` from the calling thread's namespace, tried three times; true on a
// reply.
bool ping(const std::string& address) {
  testing::IcmpPinger pinger(false);
  for (int attempt = 0; attempt < 3; ++attempt) {
    pinger.send(address, 0x1234, 1, 64);
    if (pinger.awaitReply(0x1234, 2s)) return true;
  }
  return false;
}

// Sends `bytes` over TCP from the client namespace to a listener in the server namespace on
// `address`; returns the bytes the listener received.
std::size_t tcpTransfer(const std::string& serverNetns, const std::string& clientNetns,
                        const std::string& address, std::size_t bytes) {
  std::atomic<int> listening{-1};
  std::size_t received = 0;
  std::thread server([&] {
    received = inNamespace(serverNetns, [&]() -> std::size_t {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(5001);
      ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0) {
        listening = 0;
        return 0;
      }
      listening = 1;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return 0;
      const int peer = ::accept(fd, nullptr, nullptr);
      std::size_t total = 0;
      char buffer[65536];
      for (;;) {
        pollfd q{peer, POLLIN, 0};
        if (::poll(&q, 1, 10000) <= 0) break;
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
      }
      ::close(peer);
      ::close(fd);
      return total;
    });
  });
  while (listening == -1) std::this_thread::sleep_for(10ms);
  inNamespace(clientNetns, [&]() -> int {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5001);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      std::string chunk(65536, 'x');
      std::size_t sent = 0;
      while (sent < bytes) {
        const ssize_t n =
            ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
    return 0;
  });
  server.join();
  return received;
}

// A stand-in for the firewall helper that the test can hold: each start is counted, then waits
// on a lock that the test holds while the helper is to hang, and once it is let go runs the real
// helper. Holding is state, not timing: every helper started while held waits until the service
// gives up on it and kills it, however busy the machine is.
class FirewallHelperHold {
 public:
  explicit FirewallHelperHold(const std::filesystem::path& folder)
      : executable_(folder / "firewall-helper"),
        starts_(folder / "firewall-helper.starts"),
        lock_(folder / "firewall-helper.lock") {
    const auto real =
        std::filesystem::path(TESK_SERVICE_BINARY).parent_path() / "TeskVPNNftablesTransaction";
    std::ofstream{lock_};
    std::ofstream(executable_) << "#!/bin/sh\n"
                               << "echo $$ >>'" << starts_.string() << "'\n"
                               << "/usr/bin/flock -s '" << lock_.string() << "' /bin/true\n"
                               << "exec '" << real.string() << "' \"$@\"\n";
    std::filesystem::permissions(executable_, std::filesystem::perms::owner_all);
    lockFd_ = ::open(lock_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~FirewallHelperHold() {
    if (lockFd_ >= 0) ::close(lockFd_);  // lets go of helpers the service left behind
  }
  FirewallHelperHold(const FirewallHelperHold&) = delete;
  FirewallHelperHold& operator=(const FirewallHelperHold&) = delete;

  const std::filesystem::path& executable() const { return executable_; }
  // One line per helper started, its process id.
  const std::filesystem::path& startsFile() const { return starts_; }
  bool hold() { return ::flock(lockFd_, LOCK_EX) == 0; }
  bool letGo() { return ::flock(lockFd_, LOCK_UN) == 0; }
  std::size_t started() const {
    const std::string text = readText(starts_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // The process id of the `n`th helper started (from 1); 0 when there is none yet.
  pid_t startedProcess(std::size_t n) const {
    std::istringstream lines(readText(starts_));
    std::string line;
    for (std::size_t i = 1; std::getline(lines, line); ++i) {
      if (i == n) return static_cast<pid_t>(std::atoi(line.c_str()));
    }
    return 0;
  }

 private:
  std::filesystem::path executable_;
  std::filesystem::path starts_;
  std::filesystem::path lock_;
  int lockFd_ = -1;
};

// The service executable, its state and socket, the server it talks to.
class TunnelServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = ServerFixture::unavailableReason()) TESK_PREREQUISITE_MISSING() << *reason;
    std::string error;
    server_ = ServerFixture::up({"--dns", TESK_DNS_RESPONDER}, error);
    ASSERT_TRUE(server_) << error;
    serverNetns_ = server_->env("FIXTURE_SERVER_NETNS");
    clientNetns_ = server_->env("FIXTURE_CLIENT_NETNS");
    fixtureName_ = serverNetns_.substr(0, serverNetns_.size() - 4);
    // One folder, also for a parameterised test, whose name ("Name/3") would make two, of which
    // TearDown removed only the inner one.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    folder_ = std::filesystem::temp_directory_path() /
              ("tesk-svc-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "state");
    std::ofstream(folder_ / "resolv.conf") << originalResolv_;
    // The client's veth counts as a wired interface, so the path is usable.
    sysfs_.addInterface(fixtureName_ + "-vc", 1, "", true);
    // Counts what leaves the client namespace on the veth besides the tunnel's own TCP (and
    // link-local neighbour discovery, which the leak blocking lets pass).
    const std::string veth = "oifname \"" + fixtureName_ + "-vc\" ";
    const std::string probe =
        "table inet leakprobe {\n"
        "  chain out {\n"
        "    type filter hook output priority 100;\n    " +
        veth + "tcp dport 1194 return\n    " + veth + "meta l4proto ipv6-icmp return\n    " + veth +
        "counter\n"
        "  }\n"
        "}\n";
    std::ofstream(folder_ / "leakprobe.nft") << probe;
    ASSERT_EQ(
        shell("ip netns exec " + clientNetns_ + " nft -f " + (folder_ / "leakprobe.nft").string()),
        0);
    baseline_ = networkDump();
    lockFile_ = inNamespace(clientNetns_, [] { return platform::NetworkStateLock::pathFor(); });
    startService();
  }

  void TearDown() override {
    if (service_ > 0) testing::stopProcess(service_, SIGKILL);
    if (HasFailure() && std::filesystem::exists(serviceLog())) {
      std::fprintf(stderr, "The service's log:\n%s", readText(serviceLog()).c_str());
    }
    connection_.reset();
    io_.restart();
    io_.poll();
    // While the namespace is still there (nothing in it holds the lock any more): once it is
    // gone, its identity may come back at once with another test's, whose lock file this is then.
    if (!lockFile_.empty()) std::filesystem::remove_all(lockFile_);
    server_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  std::vector<std::string> serviceCommand() const {
    auto command = testing::tunnelServiceCommand(
        {clientNetns_, TESK_SERVICE_BINARY, socket(), (folder_ / "state").string(), "4242",
         sysfs_.root(), (folder_ / "resolv.conf").string()});
    if (!firewallHelper_.empty()) {
      command.push_back("--firewall-helper");
      command.push_back(firewallHelper_.string());
    }
    return command;
  }

  // `log`, when named, takes the service's output in place of the test's own.
  void startService(std::vector<std::string> command = {}, const std::string& log = {}) {
    if (command.empty()) command = serviceCommand();
    service_ = testing::spawnProcess(std::move(command), log);
    connection_.reset();
    // Ready within a second alone; a sanitized build's process start takes seconds of its own
    // on a loaded machine (3 s from exec to its first system call at a load of 85 on 8 cores),
    // and a service that never comes up still fails here.
    connection_ = testing::connectWhenUp(io_, socket(), 30s);
    ASSERT_TRUE(connection_) << "the service did not come up";
  }

  // Starts the service over what an earlier run left installed and waits until its start-up
  // restore has undone that: the service answers its first client without waiting for a slow
  // restore (a busy machine), so an answer alone does not say the network is back.
  void startServiceAndAwaitItsRestore() {
    std::ofstream(serviceLog(), std::ios::app).flush();
    const auto from = std::filesystem::file_size(serviceLog());
    startService({}, serviceLog().string());
    ASSERT_TRUE(testing::waitForTextWhileRunning(
        service_, serviceLog(), from, "the network state an earlier run left is undone", 60s))
        << "the start-up restore did not end:\n"
        << readText(serviceLog()).substr(from);
  }
  std::filesystem::path serviceLog() const { return folder_ / "service.log"; }

  std::string socket() const { return (folder_ / "tunnel.sock").string(); }

  // Signals the service and returns its exit status.
  int stopService(int signal) { return testing::stopProcess(std::exchange(service_, -1), signal); }

  std::string saveConfiguration() {
    platform::TunnelConfiguration c;
    c.providerBundleIdentifier = "brenn.teskvpn.macos.zozorazudi.PacketTunnel";
    c.serverAddress = "TeskVPN OV";
    c.providerConfiguration = {{"schemaVersion", 1}};
    c.includeAllNetworks = true;
    c.localizedDescription = "테스크 VPN Mac OV 개발";
    c.enabled = true;
    return testing::runAsync(io_, connection_->saveConfiguration(c)).id;
  }

  // The start options for a fresh ticket: the fake membership API answers "tcp-connect" with the
  // fixture's material, read over HTTPS as the application reads it; `caFile` picks the
  // fixture's CA or a foreign one.
  platform::TunnelStartOptions options(const std::string& attemptID,
                                       const std::string& caFile = "ca.crt") {
    auto [ticket, session] = server_->newTicket();
    const std::string dir = server_->env("FIXTURE_DIR");
    const std::string reply = testing::fixtureAdmissionReply(
        {server_->env("FIXTURE_HOST"), server_->env("FIXTURE_TLS_SERVER_NAME"), dir + "/" + caFile,
         dir + "/tc2-client.key", ticket, session});
    membership_.enqueue("tcp-connect", testing::FakeReply::json(200, reply));
    const auto node = QualifiedOVNode::make("fixture", server_->env("FIXTURE_HOST"), 1194,
                                            server_->env("FIXTURE_TLS_SERVER_NAME"));
    const double requestedAt = OVMonotonicClock::now();
    const MemberHTTPReply answer =
        testing::runAsync(io_, transport_->post("tcp-connect", R"({"serverId":"fixture"})"));
    const OVMaterial material = OVAdmissionAPI::readReply(
        answer, node, requestedAt, OVMonotonicClock::now(), std::chrono::system_clock::now());
    platform::TunnelStartOptions out;
    for (const auto& [key, value] : OVStartOptions::encode(material)) {
      out.values.emplace(key,
                         platform::TunnelOptionData{std::get<OVStartOptions::Data>(value).bytes});
    }
    out.values.emplace("attemptID", attemptID);
    tickets_.push_back(ticket);
    sessions_.push_back(session);
    return out;
  }

  std::int64_t status(const std::string& id) {
    return testing::runAsync(io_, connection_->status(id));
  }

  // Follows the status until `wanted` or `limit`; returns the last status seen.
  std::int64_t waitForStatus(const std::string& id, std::int64_t wanted,
                             std::chrono::milliseconds limit = 30s) {
    return testing::runAsync(
        io_,
        testing::waitForTunnelStatus(*connection_, id, wanted,
                                     std::chrono::duration<double>(limit).count()),
        limit + 10s);
  }

  std::optional<PlatformError> lastError(const std::string& id) {
    return testing::runAsync(io_, connection_->lastDisconnectError(id));
  }

  std::optional<OVTrafficSnapshot> traffic(const std::string& id, const std::string& attemptID) {
    auto request = OVTrafficSnapshot::request(attemptID);
    auto reply = testing::runAsync(io_, connection_->providerMessage(id, *request));
    if (!reply) return std::nullopt;
    return OVTrafficSnapshot::decode(*reply, attemptID);
  }

  std::string leakCounter() {
    const std::string rules =
        testing::runShell("ip netns exec " + clientNetns_ + " nft list table inet leakprobe");
    const auto at = rules.rfind("counter packets ");
    return at == std::string::npos ? "?"
                                   : rules.substr(at + 16, rules.find(' ', at + 16) - at - 16);
  }

  // The resolver file's kind, mode, owner and group, and a link's target.
  std::string resolvConfAttributes() const {
    const auto path = folder_ / "resolv.conf";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "resolv.conf: none\n";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::string text = std::string("resolv.conf: ") + (S_ISLNK(st.st_mode) ? "link" : "file") +
                       " " + mode + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid);
    if (S_ISLNK(st.st_mode)) text += " -> " + std::filesystem::read_symlink(path).string();
    return text + "\n";
  }

  // What a tunnel changes in the client namespace: routes and rules of both families,
  // addresses, links, nftables tables and the resolver file (its bytes and attributes).
  std::string networkDump() {
    const std::string ns = " -n " + clientNetns_ + " ";
    const std::string all = testing::runShell("ip" + ns + "-4 route show table all; ip" + ns +
                                              "-6 route show table all; ip" + ns + "-4 rule; ip" +
                                              ns + "-6 rule; ip" + ns + "-o addr show; ip" + ns +
                                              "-o link show | cut -d' ' -f2; ip netns exec " +
                                              clientNetns_ + " nft list tables") +
                            resolvConfAttributes() + readText(folder_ / "resolv.conf");
    // The veth's link-local address comes and settles on its own (duplicate detection).
    std::istringstream lines(all);
    std::string line, kept;
    while (std::getline(lines, line)) {
      if (line.find("fe80:") == std::string::npos) kept += line + "\n";
    }
    return kept;
  }

  // The namespace is as it was before the tunnel.

  // No ticket or session name where a local user could read it.
  void expectNoSecretsOutside() {
    std::vector<std::string> places = {readText("/proc/" + std::to_string(service_) + "/cmdline"),
                                       readText("/proc/" + std::to_string(service_) + "/environ")};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
      if (entry.is_regular_file()) places.push_back(readText(entry.path()));
    }
    for (const auto& text : places) {
      for (const auto& secret : tickets_) EXPECT_EQ(text.find(secret), std::string::npos);
      for (const auto& secret : sessions_) EXPECT_EQ(text.find(secret), std::string::npos);
    }
  }

  const std::string originalResolv_ = "nameserver 198.18.0.1\n";
  std::string baseline_;
  // The firewall helper the service is started with; empty for the one beside it.
  std::filesystem::path firewallHelper_;
  std::unique_ptr<ServerFixture> server_;
  std::string serverNetns_, clientNetns_, fixtureName_;
  std::filesystem::path folder_;
  std::filesystem::path lockFile_;  // the network state's lock of the client namespace
  testing::FakeSysfsTree sysfs_;
  asio::io_context io_;
  std::shared_ptr<TunnelServiceConnection> connection_;
  pid_t service_ = -1;
  std::vector<std::string> tickets_, sessions_;
  testing::FakeMembershipServer membership_;
  std::shared_ptr<MemberHTTPTransport> transport_ = std::make_shared<MemberHTTPTransport>(
      membership_.baseURL(), std::make_shared<platform::CurlHttpClient>(
                                 platform::CurlHttpClient::Options{membership_.caPEM()}));
};

constexpr std::int64_t disconnected = 1, connecting = 2, connected = 3;

TEST_F(TunnelServiceProcess, ConnectsCarriesTrafficAndStopsCleanly) {
  // The service runs on libcrypto's built-in defaults: a system OpenSSL configuration that asks
  // for a provider that does not exist (which fails every hash and cipher of a process that reads
  // it) changes nothing.
  const auto brokenConfig = folder_ / "openssl.cnf";
  std::ofstream(brokenConfig) << "config_diagnostics = 1\nopenssl_conf = init\n[init]\n"
                                 "providers = provs\n[provs]\nabsent = absent_sect\n"
                                 "[absent_sect]\nactivate = 1\n";
  ASSERT_EQ(stopService(SIGTERM), 0);
  auto command = serviceCommand();
  command.insert(command.begin() + 4, {"env", "OPENSSL_CONF=" + brokenConfig.string()});
  startService(command);

  const std::string id = saveConfiguration();
  std::vector<std::int64_t> events;
  auto subscription =
      connection_->onStatusChanged([&](const auto& e) { events.push_back(e.status); });
  const std::string attempt = "5B7C2F0E-8A51-4D7B-9C0D-1E2F3A4B5C6D";
  testing::runAsync(io_, connection_->start(id, options(attempt)));
  EXPECT_EQ(status(id), connecting);
  ASSERT_EQ(waitForStatus(id, connected), connected)
      << lastError(id).value_or(PlatformError("none", 0));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], connecting);

  // From here on nothing may leave outside the tunnel (link-local neighbour discovery aside).
  shell("ip netns exec " + clientNetns_ + " nft reset counters table inet leakprobe >/dev/null");
  EXPECT_TRUE(inNamespace(clientNetns_, [] { return ping("10.213.1.1"); }));
  const auto before = traffic(id, attempt);
  ASSERT_TRUE(before);
  constexpr std::size_t fourMB = 4 * 1024 * 1024;
  EXPECT_EQ(tcpTransfer(serverNetns_, clientNetns_, "10.213.1.1", fourMB), fourMB);
  const auto after = traffic(id, attempt);
  ASSERT_TRUE(after);
  EXPECT_GE(after->uploadedBytes, before->uploadedBytes + fourMB);
  EXPECT_GT(after->downloadedBytes, before->downloadedBytes);
  EXPECT_FALSE(traffic(id, "00000000-0000-4000-8000-000000000000"));

  // Nothing leaves outside the tunnel: a datagram to the server's link address is dropped.
  inNamespace(clientNetns_, [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "198.18.0.1", &to.sin_addr);
    ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    return 0;
  });
  EXPECT_EQ(leakCounter(), "0") << testing::runShell("ip netns exec " + clientNetns_ +
                                                     " nft list table inet leakprobe");
  EXPECT_NE(readText(folder_ / "resolv.conf"), originalResolv_);
  expectNoSecretsOutside();

  testing::runAsync(io_, connection_->stop(id));
  EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
  EXPECT_FALSE(lastError(id));
  EXPECT_EQ(networkDump(), baseline_);
  expectNoSecretsOutside();
  EXPECT_EQ(stopService(SIGTERM), 0);
}

TEST_F(TunnelServiceProcess, EndsCarryStopCodesAndACrashIsRestored) {
  const std::string id = saveConfiguration();
  // The server goes away under a connected tunnel: a transient transport code of this attempt.
  const std::string first = "0A0B0C0D-0000-4000-8000-000000000001";
  testing::runAsync(io_, connection_->start(id, options(first)));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  ::kill(std::stoi(server_->env("FIXTURE_SERVER_PID")), SIGKILL);
  EXPECT_EQ(waitForStatus(id, disconnected, 90s), disconnected);
  auto error = lastError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "TeskVPN.OVProvider");
  EXPECT_EQ(error->attemptID(), first);
  EXPECT_TRUE(error->code() == 1004 || error->code() == 1005 || error->code() == 1008 ||
              error->code() == 1009)
      << *error;
  EXPECT_EQ(networkDump(), baseline_);
  const std::string restarted =
      testing::runShell(std::string(TESK_OVPN_FIXTURE) + " restart --name " + fixtureName_);
  ASSERT_NE(restarted.find("FIXTURE_SERVER_PID="), std::string::npos);

  // A CA the server's certificate does not chain to: 1003 over both bit masks.
  testing::runAsync(io_, connection_->start(id, options(first, "foreign-ca.crt")));
  EXPECT_EQ(waitForStatus(id, disconnected, 30s), disconnected);
  error = lastError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1003) << *error;
  EXPECT_EQ(error->attemptID(), first);
  ASSERT_TRUE(error->underlying());
  EXPECT_EQ(error->underlying()->domain(), "TeskVPN.OVProgressFlags");
  ASSERT_TRUE(error->underlying()->underlying());
  EXPECT_EQ(error->underlying()->underlying()->domain(), "TeskVPN.OVErrorFlags");

  // A server that takes the connection and then never answers (stopped, as one stalled in its
  // authentication): the start ends at the engine's connect time-out with 1004, told to the
  // client; the start after it connects.
  const pid_t serverPid = std::stoi(restarted.substr(restarted.find("FIXTURE_SERVER_PID=") + 19));
  ASSERT_EQ(::kill(serverPid, SIGSTOP), 0);
  const std::string stalled = "0A0B0C0D-0000-4000-8000-000000000004";
  testing::runAsync(io_, connection_->start(id, options(stalled)));
  EXPECT_EQ(waitForStatus(id, disconnected, 40s), disconnected);
  ::kill(serverPid, SIGCONT);
  error = lastError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1004) << *error;
  EXPECT_EQ(error->attemptID(), stalled);

  // Killed while connected, started again: what the dead run installed is undone.
  const std::string second = "0A0B0C0D-0000-4000-8000-000000000002";
  testing::runAsync(io_, connection_->start(id, options(second)));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  EXPECT_EQ(stopService(SIGKILL), 128 + SIGKILL);
  EXPECT_NE(networkDump(), baseline_);
  startServiceAndAwaitItsRestore();
  EXPECT_EQ(networkDump(), baseline_);
  EXPECT_EQ(status(id), disconnected);

  // The server halts the session: 1007.
  const std::string third = "0A0B0C0D-0000-4000-8000-000000000003";
  testing::runAsync(io_, connection_->start(id, options(third)));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  std::string cid;
  {
    std::istringstream in(server_->management("status 2"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("CLIENT_LIST,", 0) != 0) continue;
      std::vector<std::string> cols;
      std::stringstream ss(line);
      std::string col;
      while (std::getline(ss, col, ',')) cols.push_back(col);
      if (cols.size() > 10) cid = cols[10];
    }
  }
  ASSERT_FALSE(cid.empty());
  server_->management("client-kill " + cid + " HALT");
  EXPECT_EQ(waitForStatus(id, disconnected, 30s), disconnected);
  error = lastError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1007) << *error;
  EXPECT_EQ(error->attemptID(), third);
  expectNoSecretsOutside();
}

TEST_F(TunnelServiceProcess, AFailedRestoreRefusesStartsUntilItSucceedsAndTheMembersFileComesBack) {
  const std::string id = saveConfiguration();
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000011")));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  EXPECT_EQ(stopService(SIGKILL), 128 + SIGKILL);

  // The backup of the member's resolv.conf is damaged: the start-up restore cannot put it back.
  const auto backup = folder_ / "state" / "resolv.conf.backup";
  ASSERT_EQ(readText(backup), originalResolv_);
  std::ofstream(backup, std::ios::trunc) << "nameserver 203.0.113.66\n";
  startService();
  auto refusedReason = [&]() -> std::optional<std::int64_t> {
    try {
      testing::runAsync(io_,
                        connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000012")));
    } catch (const PlatformError& error) {
      if (!error.underlying() || error.underlying()->domain() != "TeskVPN.TunnelService") {
        return -1;
      }
      return error.underlying()->code();
    }
    return std::nullopt;
  };
  // Every start retries the restore and is refused while it fails; nothing is overwritten.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(refusedReason(), std::optional<std::int64_t>(8));
    EXPECT_EQ(status(id), disconnected);
    EXPECT_EQ(readText(backup), "nameserver 203.0.113.66\n");
  }
  // The application reads back why, as the refused attempt's stop code over the failed step.
  const auto why = lastError(id);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->domain(), "TeskVPN.OVProvider");
  EXPECT_EQ(why->code(), 5103) << *why;
  EXPECT_EQ(why->attemptID(), "0A0B0C0D-0000-4000-8000-000000000012");
  ASSERT_TRUE(why->underlying());
  EXPECT_EQ(why->underlying()->domain(), "TeskVPN.TunnelNetwork");

  // Repaired: the next start restores first, then connects; after its stop the member's own
  // file is back byte for byte.
  std::ofstream(backup, std::ios::trunc) << originalResolv_;
  EXPECT_EQ(refusedReason(), std::nullopt);
  ASSERT_EQ(waitForStatus(id, connected), connected)
      << lastError(id).value_or(PlatformError("none", 0));
  EXPECT_NE(readText(folder_ / "resolv.conf"), originalResolv_);
  testing::runAsync(io_, connection_->stop(id));
  EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
  EXPECT_EQ(readText(folder_ / "resolv.conf"), originalResolv_);
  EXPECT_EQ(networkDump(), baseline_);
  EXPECT_FALSE(std::filesystem::exists(backup));
}

// A firewall helper that hangs at the start-up restore holds no hello for long: the service
// answers while that helper is still waiting (before, the whole restore ran ahead of the first
// accept, and the hello waited for the helper's 5 s time-out, at the edge of the application's
// own 5 s limit). A start waits for the restore a moment and is refused while the helper still
// hangs; once the service has killed it at its time-out, the next start retries the restore
// (not refused on the failed first one) and connects, and its stop leaves the network as it was.
TEST_F(TunnelServiceProcess, AHelperHangingAtTheStartUpRestoreHoldsNoHello) {
  const std::string id = saveConfiguration();
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000021")));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  EXPECT_EQ(stopService(SIGKILL), 128 + SIGKILL);

  // The service again, from a folder whose firewall helper first reports its process id on one
  // FIFO and waits for a line on another before it runs the real helper; a file lets later
  // helpers straight through.
  const auto bin = folder_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_hard_link(TESK_SERVICE_BINARY, bin / "TeskVPNMacPacketTunnel");
  const auto hold = folder_ / "hold", started = folder_ / "started", go = folder_ / "go";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  struct Fifo {
    int fd;
    ~Fifo() { ::close(fd); }  // a helper still waiting reads its end and goes on
  };
  const Fifo holdEnd{::open(hold.c_str(), O_RDWR | O_CLOEXEC)};
  const Fifo startedEnd{::open(started.c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(holdEnd.fd, 0);
  ASSERT_GE(startedEnd.fd, 0);
  std::ofstream(bin / "TeskVPNNftablesTransaction")
      << "#!/bin/sh\n"
      << "[ -e " << go << " ] || { echo $$ >" << started << "; read line <" << hold << "; }\n"
      << "exec " << TESK_SERVICE_BINARY << " nftables-transaction\n";
  std::filesystem::permissions(bin / "TeskVPNNftablesTransaction",
                               std::filesystem::perms::owner_all);
  auto command = serviceCommand();
  std::replace(command.begin(), command.end(), std::string(TESK_SERVICE_BINARY),
               (bin / "TeskVPNMacPacketTunnel").string());
  // The next start's ticket is fetched now: the start must reach the service while the
  // restore's helper still hangs, well within the transaction's 5 s time-out on a busy machine.
  const auto whileItHangs = options("0A0B0C0D-0000-4000-8000-000000000022");
  std::ofstream(serviceLog(), std::ios::app).flush();
  startService(command, serviceLog().string());

  // The restore's helper has started and is still waiting, now that the hello was answered.
  pollfd reported{startedEnd.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&reported, 1, 30000), 1) << "no firewall helper at the start-up restore";
  char text[32] = {};
  ASSERT_GT(::read(startedEnd.fd, text, sizeof text - 1), 0);
  const pid_t helper = std::atoi(text);
  ASSERT_GT(helper, 0);
  EXPECT_EQ(::kill(helper, 0), 0) << "the hello was answered only after the restore's helper "
                                     "was given up";

  // A start while it hangs: refused as not restored, the attempt's code 5103.
  try {
    testing::runAsync(io_, connection_->start(id, whileItHangs));
    ADD_FAILURE() << "a start went ahead of the start-up restore";
  } catch (const PlatformError& error) {
    ASSERT_TRUE(error.underlying()) << error;
    EXPECT_EQ(error.underlying()->code(), 8) << error;
  }
  auto why = lastError(id);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->code(), 5103) << *why;
  EXPECT_EQ(why->attemptID(), "0A0B0C0D-0000-4000-8000-000000000022");

  // The helper is never let go: the service kills it at the transaction's time-out (waited for
  // through a process handle), so the first restore failed. Later helpers go straight through,
  // and the next start retries the restore at once and connects.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
  if (handle >= 0) {
    pollfd ended{handle, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 30000), 1) << "the hanging helper outlived its time-out";
    ::close(handle);
  }
  std::ofstream(go) << "";
  const auto beforeRetry = std::filesystem::file_size(serviceLog());
  try {
    testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000023")));
  } catch (const PlatformError& error) {
    // The start waits for the restore it retried only a moment (the application's own limit
    // for the reply comes first); a loaded machine may take longer, and the start is then
    // refused while the retry goes on. Once the retry has ended, the next start connects.
    // Refused as still under way, not for the first restore's failure (its reason under it).
    const auto refusal = lastError(id).value_or(PlatformError("none", 0));
    ASSERT_EQ(refusal.code(), 5103) << error;
    ASSERT_FALSE(refusal.underlying()) << "refused on the failed restore, not retried: " << error;
    ASSERT_TRUE(testing::waitForTextWhileRunning(
        service_, serviceLog(), beforeRetry,
        "Start-up restore ended: nothing of an earlier run is left", 60s))
        << "the start retried no restore: " << error << "\n"
        << readText(serviceLog()).substr(beforeRetry);
    testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000024")));
  }
  ASSERT_EQ(waitForStatus(id, connected), connected)
      << lastError(id).value_or(PlatformError("none", 0));
  testing::runAsync(io_, connection_->stop(id));
  EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
  EXPECT_EQ(readText(folder_ / "resolv.conf"), originalResolv_);
  EXPECT_EQ(networkDump(), baseline_);
}

// A retried restore held by its firewall helper holds no request: the start that retried it is
// refused after a moment while the retry goes on, another peer's hello and the status are
// answered while the helper is still held (a retry on the loop would hold them until the
// service gave that helper up), and a start that meets the retry under way is refused at once
// with 5103. Once the helper is let go, the restore ends and the next start connects. The
// helper is held by the test; the times are bench/service's service-restore-retry.
TEST_F(TunnelServiceProcess, ARetriedRestoreHeldByItsHelperHoldsNoRequest) {
  const std::string id = saveConfiguration();
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000041")));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  EXPECT_EQ(stopService(SIGKILL), 128 + SIGKILL);

  // The service again, its firewall helper held: the first restore's helper is killed at its
  // time-out, so that restore fails.
  FirewallHelperHold helpers(folder_);
  ASSERT_TRUE(helpers.hold());
  firewallHelper_ = helpers.executable();
  std::ofstream(serviceLog(), std::ios::app).flush();
  auto logged = std::filesystem::file_size(serviceLog());
  const auto whileHeld = options("0A0B0C0D-0000-4000-8000-000000000042");
  const auto meetingIt = options("0A0B0C0D-0000-4000-8000-000000000043");
  startService({}, serviceLog().string());
  ASSERT_TRUE(testing::waitForTextWhileRunning(service_, serviceLog(), logged,
                                               "Start-up restore ended: starts are refused", 60s))
      << readText(serviceLog()).substr(logged);
  ASSERT_EQ(helpers.started(), 1u);

  auto refusedCode =
      [&](const platform::TunnelStartOptions& startOptions) -> std::optional<std::int64_t> {
    try {
      testing::runAsync(io_, connection_->start(id, startOptions));
    } catch (const PlatformError& error) {
      return error.underlying() ? error.underlying()->code() : -1;
    }
    return std::nullopt;
  };
  // The start retries the restore, whose helper the test holds: refused as not restored. The
  // retry goes on and reaches its helper (on a busy machine after the start's answer).
  const auto firstHelper = std::filesystem::file_size(helpers.startsFile());
  EXPECT_EQ(refusedCode(whileHeld), std::optional<std::int64_t>(8));
  ASSERT_TRUE(
      testing::waitForTextWhileRunning(service_, helpers.startsFile(), firstHelper, "\n", 60s))
      << "the start did not retry the restore";
  ASSERT_EQ(helpers.started(), 2u);
  const pid_t retryHelper = helpers.startedProcess(2);
  ASSERT_GT(retryHelper, 0);
  // Meanwhile: another peer's hello, the status, and a start that meets the retry under way.
  asio::io_context otherIo;
  const auto other = testing::connectWhenUp(otherIo, socket(), 30s);
  ASSERT_TRUE(other) << "another peer's hello was not answered";
  EXPECT_EQ(testing::runAsync(otherIo, other->status(id)), disconnected);
  EXPECT_EQ(refusedCode(meetingIt), std::optional<std::int64_t>(8));
  EXPECT_EQ(::kill(retryHelper, 0), 0)
      << "the retried restore had ended (its helper given up) before the other requests were "
         "answered";
  EXPECT_EQ(helpers.started(), 2u) << "a start that met the retry ran another";
  const auto why = lastError(id);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->code(), 5103) << *why;
  EXPECT_EQ(why->attemptID(), "0A0B0C0D-0000-4000-8000-000000000043");
  other->close();

  // Let go: the retry ends (undone, or failed when the service gave the helper up first, which
  // the next start retries with the helper free), and a start connects.
  logged = std::filesystem::file_size(serviceLog());
  ASSERT_TRUE(helpers.letGo());
  ASSERT_TRUE(testing::waitForTextWhileRunning(service_, serviceLog(), logged,
                                               "Start-up restore ended", 60s));
  if (readText(serviceLog()).find("Start-up restore ended: nothing", logged) == std::string::npos) {
    logged = std::filesystem::file_size(serviceLog());
    (void)refusedCode(options("0A0B0C0D-0000-4000-8000-000000000044"));
    ASSERT_TRUE(testing::waitForTextWhileRunning(service_, serviceLog(), logged,
                                                 "Start-up restore ended: nothing", 60s));
  }
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000045")));
  ASSERT_EQ(waitForStatus(id, connected), connected)
      << lastError(id).value_or(PlatformError("none", 0));
  testing::runAsync(io_, connection_->stop(id));
  EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
  EXPECT_EQ(networkDump(), baseline_);
}

// State files planted while the service was down: links to a FIFO and to /dev/zero where it
// reads, links to a file of someone else's where it writes its temporaries. It comes up, sets
// each aside, writes through none, and connects.
TEST_F(TunnelServiceProcess, PlantedStateFilesAreSetAsideAndTheServiceStillServes) {
  EXPECT_EQ(stopService(SIGTERM), 0);
  const auto state = folder_ / "state";
  const auto fifo = folder_ / "fifo";
  const auto victim = folder_ / "victim";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(victim) << "not yours";
  const std::vector<std::pair<std::string, std::filesystem::path>> planted = {
      {"configuration-owners.json", fifo},
      {"configurations.json", "/dev/zero"},
      {"tunnel-network.json", fifo},
  };
  for (const auto& [name, target] : planted) std::filesystem::create_symlink(target, state / name);
  for (const char* name : {"configurations.json.new", "tunnel-network.json.new"}) {
    std::filesystem::create_symlink(victim, state / name);
  }

  startServiceAndAwaitItsRestore();
  for (const auto& [name, target] : planted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::filesystem::read_symlink(state / (name + ".unreadable")), target);
  }
  const std::string id = saveConfiguration();
  EXPECT_TRUE(std::filesystem::is_regular_file(
      std::filesystem::symlink_status(state / "configurations.json")));
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000031")));
  ASSERT_EQ(waitForStatus(id, connected), connected)
      << lastError(id).value_or(PlatformError("none", 0));
  testing::runAsync(io_, connection_->stop(id));
  EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
  EXPECT_EQ(readText(victim), "not yours");
  EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
  EXPECT_EQ(networkDump(), baseline_);
}

// Another VPN's route holds a destination the tunnel needs: every start fails with the one code
// of that cause (not by a race the engine's 1007, a server halt's code, or 104), over the step
// and errno, and nothing of ours stays.
TEST_F(TunnelServiceProcess, AnotherProgramsRouteFailsEveryStartWithItsOwnCode) {
  const std::string id = saveConfiguration();
  const std::string ns = "ip -n " + clientNetns_ + " ";
  ASSERT_EQ(shell(ns + "link add other type veth peer name other-peer"), 0);
  for (const char* name : {"other", "other-peer"}) {
    ASSERT_EQ(shell(ns + "link set " + name + " addrgenmode none"), 0);
    ASSERT_EQ(shell(ns + "link set " + name + " up"), 0);
  }
  // Over the route the fixture's server pushes.
  ASSERT_EQ(shell(ns + "route add 10.213.1.0/24 dev other"), 0);
  const std::string before = networkDump();
  for (const std::string attempt :
       {"0A0B0C0D-0000-4000-8000-000000000021", "0A0B0C0D-0000-4000-8000-000000000022"}) {
    testing::runAsync(io_, connection_->start(id, options(attempt)));
    EXPECT_EQ(waitForStatus(id, disconnected, 30s), disconnected);
    const auto error = lastError(id);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 5101) << *error;
    EXPECT_EQ(error->attemptID(), attempt);
    // Under the engine's two masks: the step (routes) and its errno (EEXIST).
    std::vector<std::string> chain;
    for (const PlatformError* at = &*error; at; at = at->underlying()) {
      chain.push_back(at->domain() + " " + std::to_string(at->code()));
    }
    ASSERT_EQ(chain.size(), 5u) << *error;
    EXPECT_EQ(chain[3], "TeskVPN.TunnelNetwork 9");
    EXPECT_EQ(chain[4], "POSIX 17");
    EXPECT_EQ(networkDump(), before);
  }
  shell(ns + "link del other");
  EXPECT_EQ(networkDump(), baseline_);
}

TEST_F(TunnelServiceProcess, DNSHealthChecksGoThroughTheTunnelAndAFailingResolverEndsIt) {
  const std::string id = saveConfiguration();
  const std::string attempt = "0A0B0C0D-0000-4000-8000-000000000004";
  testing::runAsync(io_, connection_->start(id, options(attempt)));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  // The first check is due 20 s after connecting, on the loop's 15 s beat.
  const std::string log = server_->env("FIXTURE_DIR") + "/dns.log";
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (readText(log).find("query answer") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_NE(readText(log).find("query answer"), std::string::npos);
  EXPECT_EQ(status(id), connected);

  // The resolver stops answering: the third failed check in a row ends the tunnel.
  ASSERT_EQ(shell(std::string(TESK_OVPN_FIXTURE) + " dns --name " + fixtureName_ + " silent"), 0);
  EXPECT_EQ(waitForStatus(id, disconnected, 70s), disconnected);
  const auto error = lastError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 4001) << *error;
  EXPECT_EQ(error->attemptID(), attempt);
  EXPECT_NE(readText(log).find("query silent"), std::string::npos);
  EXPECT_EQ(networkDump(), baseline_);
}

TEST_F(TunnelServiceProcess, APathChangeWhileConnectingEndsTheStartWith3001) {
  const std::string id = saveConfiguration();
  const std::string attempt = "0A0B0C0D-0000-4000-8000-000000000005";
  // The server holds still, so the start waits; meanwhile a Wi-Fi link appears.
  const pid_t serverPid = std::stoi(server_->env("FIXTURE_SERVER_PID"));
  ::kill(serverPid, SIGSTOP);
  testing::runAsync(io_, connection_->start(id, options(attempt)));
  sysfs_.addInterface("wlan7", 1, "wlan", true, {"wireless"});
  const std::string ns = " -n " + clientNetns_ + " ";
  ASSERT_EQ(shell("ip" + ns + "link add wlan7 type veth peer name wlan7p && ip" + ns +
                  "addr add 192.0.2.7/24 dev wlan7 && ip" + ns + "link set wlan7p up && ip" + ns +
                  "link set wlan7 up"),
            0);
  EXPECT_EQ(waitForStatus(id, disconnected, 30s), disconnected);
  ::kill(serverPid, SIGCONT);
  const auto error = lastError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 3001) << *error;
  EXPECT_EQ(error->attemptID(), attempt);
  ASSERT_TRUE(error->underlying());
  EXPECT_EQ(error->underlying()->domain(), "TeskVPN.OVProgressFlags");
}

// What an earlier run, or an undo that failed, left behind is undone by the service itself, and
// what another program holds is left to it: no service restart is needed, and the first start
// after the cause is gone connects. Each row leaves state behind (checking what it must on the
// way), then removes the cause; the start after it must connect at once, and its stop leave the
// namespace as it was before any tunnel. Each row is a test of its own, in a fresh namespace
// and service: the whole table in one test outlasted a test's time limit on a busy machine.
constexpr int kLeftoverRows = 42;

// The capability bounding set of a unit in PacketTunnel/systemd, as setpriv takes it: the tests
// run what the unit runs under the unit's own set, not only as full root.
std::string unitBoundingSet(const std::string& unit) {
  std::istringstream lines(readText(std::filesystem::path(TESK_SYSTEMD_UNITS) / unit));
  std::string line, set = "-all";
  const std::string key = "CapabilityBoundingSet=";
  while (std::getline(lines, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream names(line.substr(key.size()));
    std::string name;
    while (names >> name) {
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      set += ",+" + name.substr(name.rfind("cap_", 0) == 0 ? 4 : 0);
    }
  }
  return set;
}

// `command` ("ip netns exec NAME program ...") with its program under the unit's own capability
// bounding set (entering the namespace needs more).
std::vector<std::string> underUnitCapabilities(const std::string& unit,
                                               std::vector<std::string> command) {
  command.insert(command.begin() + 4, {"setpriv", "--bounding-set=" + unitBoundingSet(unit), "--"});
  return command;
}

class TunnelServiceLeftovers : public TunnelServiceProcess,
                               public ::testing::WithParamInterface<int> {};

TEST_P(TunnelServiceLeftovers, AreHealedAndTheNextStartConnects) {
  std::string id = saveConfiguration();  // saved again where a row clears the state folder
  const auto state = folder_ / "state";
  const auto journal = state / "tunnel-network.json";
  const auto backup = state / "resolv.conf.backup";
  int attempts = 0;
  auto nextAttempt = [&] {
    char text[40];
    std::snprintf(text, sizeof text, "0A0B0C0D-0000-4000-8000-0000000004%02d", ++attempts);
    return std::string(text);
  };
  auto connectTunnel = [&] {
    testing::runAsync(io_, connection_->start(id, options(nextAttempt())));
    ASSERT_EQ(waitForStatus(id, connected), connected)
        << lastError(id).value_or(PlatformError("none", 0));
  };
  auto killedWhileConnected = [&] {
    connectTunnel();
    ASSERT_EQ(stopService(SIGKILL), 128 + SIGKILL);
    ASSERT_NE(networkDump(), baseline_);
  };
  // A start that ends, within `patience`, with `code` as its attempt's last error.
  auto startFailsWith = [&](std::int64_t code, std::chrono::seconds patience) {
    const std::string attempt = nextAttempt();
    testing::runAsync(io_, connection_->start(id, options(attempt)));
    ASSERT_EQ(waitForStatus(id, disconnected, patience), disconnected);
    const auto error = lastError(id);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), code) << *error;
    EXPECT_EQ(error->attemptID(), attempt);
  };
  // Killed while connected, and the journal then replaced by `text`: the service undoes what
  // carries its marks without it.
  auto journalLost = [&](const char* text) {
    killedWhileConnected();
    std::ofstream(journal, std::ios::trunc) << text;
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), baseline_);
    EXPECT_FALSE(std::filesystem::exists(backup));
  };
  // A program that holds an owner-flagged table named like ours while it runs.
  FILE* holder = nullptr;
  // The service runs its firewall helper through a stand-in that a row can hold.
  FirewallHelperHold helpers(folder_);
  firewallHelper_ = helpers.executable();
  ASSERT_EQ(stopService(SIGTERM), 0);
  startService();
  auto tableListed = [&] {
    return testing::runShell("ip netns exec " + clientNetns_ + " nft list tables")
               .find("teskvpn") != std::string::npos;
  };

  // Another program's table of our name without our mark (no owner flag), made while the
  // service runs or before it starts: start-up leaves it alone, and a start fails with that
  // cause's code and leaves it as it was (same listing, same handles).
  const std::string nft = "ip netns exec " + clientNetns_ + " nft ";
  const std::string theirListing = nft + "-a list table inet teskvpn";
  std::ofstream(folder_ / "theirs.nft")
      << "add table inet teskvpn\n"
         "add chain inet teskvpn theirs { type filter hook output priority 10; policy accept; }\n"
         "add rule inet teskvpn theirs tcp dport 22 counter accept\n";
  auto theirTableRefusesTheStart = [&](bool beforeServiceStart) {
    if (beforeServiceStart) {
      ASSERT_EQ(stopService(SIGTERM), 0);
    }
    ASSERT_EQ(shell(nft + "-f " + (folder_ / "theirs.nft").string()), 0);
    const std::string listing = testing::runShell(theirListing);
    ASSERT_NE(listing.find("chain theirs"), std::string::npos) << listing;
    const std::string before = networkDump();
    if (beforeServiceStart) startService();
    EXPECT_EQ(testing::runShell(theirListing), listing);
    startFailsWith(5102, 30s);
    EXPECT_EQ(testing::runShell(theirListing), listing);
    EXPECT_EQ(networkDump(), before);
  };
  auto theyDeleteTheirTable = [&] { ASSERT_EQ(shell(nft + "delete table inet teskvpn"), 0); };

  // One process at a time owns the state folder. While a tunnel is connected, `other` (a second
  // process on the same folder) must end with status 75 (a live service holds the folder),
  // saying `why`, and leave the live tunnel as it was: the same network byte for byte, the
  // journal, its status, its traffic. Then the tunnel stops cleanly.
  const std::string restoreLog = (folder_ / "restore.log").string();
  auto restoreFor = [&](const std::filesystem::path& folder) {
    return underUnitCapabilities(
        "teskvpn-tunnel-restore.service",
        {"ip", "netns", "exec", clientNetns_, TESK_SERVICE_BINARY, "restore", "--state",
         folder.string(), "--resolv-conf", (folder_ / "resolv.conf").string()});
  };
  const std::vector<std::string> restoreCommand = restoreFor(state);
  // The same in network namespace `netns`.
  auto restoreIn = [&](const std::string& netns, const std::filesystem::path& folder) {
    auto command = restoreFor(folder);
    command.at(3) = netns;
    return command;
  };
  // A second service on a state folder and socket of its own, under the unit's capabilities.
  const auto otherState = folder_ / "other-state";
  const std::vector<std::string> otherServiceCommand = underUnitCapabilities(
      "teskvpn-tunnel.service",
      testing::tunnelServiceCommand({clientNetns_, TESK_SERVICE_BINARY,
                                     (folder_ / "other.sock").string(), otherState.string(), "4242",
                                     sysfs_.root(), (folder_ / "resolv.conf").string()}));
  auto liveTunnelIsLeftAlone = [&](const std::vector<std::string>& other, const std::string& log,
                                   const char* why) {
    connectTunnel();
    const std::string connectedDump = networkDump();
    ASSERT_NE(connectedDump, baseline_);  // the dump shows the tunnel: it would see it undone
    const std::string journalText = readText(journal);
    ASSERT_FALSE(journalText.empty());
    const pid_t pid = testing::spawnProcess(other, log);
    EXPECT_EQ(testing::exitStatusWithin(pid, 30s), std::optional<int>(75)) << readText(log);
    EXPECT_NE(readText(log).find(why), std::string::npos) << readText(log);
    EXPECT_EQ(networkDump(), connectedDump);
    EXPECT_EQ(readText(journal), journalText);
    // The live service still answers at its socket path, and its tunnel still carries traffic.
    auto fresh = testing::connectWhenUp(io_, socket(), 30s);
    ASSERT_TRUE(fresh) << "the live service's socket is gone";
    EXPECT_EQ(testing::runAsync(io_, fresh->status(id)), connected);
    EXPECT_EQ(status(id), connected);
    EXPECT_TRUE(inNamespace(clientNetns_, [] { return ping("10.213.1.1"); }));
    testing::runAsync(io_, connection_->stop(id));
    EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
    EXPECT_FALSE(lastError(id)) << *lastError(id);
    EXPECT_EQ(networkDump(), baseline_);
  };
  // Killed while connected, and then the journal deleted (an admin clearing the state folder):
  // the start-up undoes what carries our marks, and puts resolv.conf back as it was, whatever it
  // was (`prepare` makes it so first, `restore` makes it the test's own file again).
  const auto resolvConf = folder_ / "resolv.conf";
  auto journalDeleted = [&](const std::function<void()>& prepare) {
    prepare();
    const std::string before = networkDump();
    killedWhileConnected();
    ASSERT_TRUE(std::filesystem::remove(journal));
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), before);
    for (const char* name : {"resolv.conf.backup", "resolv.conf.original.json"}) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(state / name))) << name;
    }
  };
  // Killed while connected, and then the whole state folder removed (an admin's clean-up of the
  // unit's state): what stood before our resolv.conf is still known, from our file's own lines.
  auto stateFolderRemoved = [&](const std::function<void()>& prepare) {
    prepare();
    const std::string before = networkDump();
    killedWhileConnected();
    ASSERT_GT(std::filesystem::remove_all(state), 0u);
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), before);
    id = saveConfiguration();
  };
  // Killed while connected, and the journal then rewritten by `edit`, well-typed: whatever it
  // names, the restore leaves nothing of ours and nothing of anyone else's changed.
  auto journalEdited = [&](const std::function<void(Json::Value&)>& edit) {
    killedWhileConnected();
    Json::Value written = JsonReader().parseObject(readText(journal)).raw();
    edit(written);
    std::ofstream(journal, std::ios::trunc) << JsonWriter::write(written);
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), baseline_);
    EXPECT_FALSE(std::filesystem::exists(journal));
  };
  // Killed while connected, and the journal then made to name another program's route or
  // device (`edit`): the restore removes only what is ours, leaves the network as `before`, and
  // logs each thing it removed.
  auto theirsNamedByTheJournal = [&](const std::string& before,
                                     const std::function<void(Json::Value&)>& edit) {
    killedWhileConnected();
    Json::Value written = JsonReader().parseObject(readText(journal)).raw();
    edit(written);
    std::ofstream(journal, std::ios::trunc) << JsonWriter::write(written);
    std::filesystem::remove(serviceLog());
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), before);
    EXPECT_FALSE(std::filesystem::exists(journal));
    const std::string log = readText(serviceLog());
    EXPECT_NE(log.find("removed the leak-blocking table"), std::string::npos) << log;
    EXPECT_NE(log.find("removed route 198.18.0.1/32"), std::string::npos) << log;
  };
  auto ownResolvConf = [&] {
    std::filesystem::remove(resolvConf);
    std::ofstream(resolvConf) << originalResolv_;
    ASSERT_EQ(::chmod(resolvConf.c_str(), 0644), 0);
  };
  // Killed while connected, and one field of the journal then of the wrong kind: it is set aside
  // and what carries our marks undone without it.
  auto journalSpoiled = [&](const std::function<void(Json::Value&)>& spoil) {
    killedWhileConnected();
    Json::Value written = JsonReader().parseObject(readText(journal)).raw();
    spoil(written);
    std::ofstream(journal, std::ios::trunc) << JsonWriter::write(written);
    const auto aside = state / "tunnel-network.json.unreadable";
    std::filesystem::remove(aside);  // an earlier row's
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), baseline_);
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_TRUE(std::filesystem::exists(aside));
  };

  // The lock of the namespace's network state made unusable (a folder where its file belongs):
  // serve and restore end at once with the status the units do not restart, say why, and change
  // nothing.
  auto lockCannotBeTaken = [&] {
    ASSERT_EQ(stopService(SIGTERM), 0);
    const std::string before = networkDump();
    std::filesystem::remove_all(lockFile_);
    std::filesystem::create_directories(lockFile_);
    std::filesystem::remove(socket());  // the stopped service's
    const auto log = folder_ / "unusable-lock.log";
    for (const auto& command : {serviceCommand(), restoreCommand}) {
      const pid_t pid = testing::spawnProcess(command, log.string());
      EXPECT_EQ(testing::exitStatusWithin(pid, 30s),
                std::optional<int>(platform::NetworkStateLock::unavailableStatus))
          << readText(log);
    }
    EXPECT_NE(readText(log).find("The lock of the network state cannot be taken"),
              std::string::npos)
        << readText(log);
    EXPECT_NE(readText(log).find(lockFile_.string()), std::string::npos) << readText(log);
    EXPECT_EQ(networkDump(), before);
    EXPECT_FALSE(std::filesystem::exists(socket()));
    // systemd restarts the service on any failure but this status (and the live service's), so
    // an unusable lock is not retried ten times a second for good.
    std::istringstream unit(
        readText(std::filesystem::path(TESK_SYSTEMD_UNITS) / "teskvpn-tunnel.service"));
    std::string line, prevented;
    while (std::getline(unit, line)) {
      if (line.rfind("RestartPreventExitStatus=", 0) == 0) prevented += line.substr(25) + " ";
    }
    EXPECT_NE((" " + prevented)
                  .find(" " + std::to_string(platform::NetworkStateLock::unavailableStatus) + " "),
              std::string::npos)
        << prevented;
  };

  // What stood at resolv.conf before the run that is killed: a file of another owner and mode, a
  // link, or nothing.
  const std::function<void()> resolvConfAGroupFile = [&] {
    ASSERT_EQ(::chmod(resolvConf.c_str(), 0664), 0);
    ASSERT_EQ(::chown(resolvConf.c_str(), 0, 4242), 0);
  };
  const std::function<void()> resolvConfALink = [&] {
    std::ofstream(folder_ / "stub-resolv.conf") << originalResolv_;
    std::filesystem::remove(resolvConf);
    std::filesystem::create_symlink("stub-resolv.conf", resolvConf);
  };
  const std::function<void()> resolvConfGone = [&] { std::filesystem::remove(resolvConf); };

  // Killed while connected, and our resolv.conf then edited by an admin's hand (`edit` of what
  // we wrote), with the journal kept or the whole state folder removed: the start-up restore puts
  // the member's file back as it was and keeps the edited file whole in the state folder.
  const auto editedCopy = state / "resolv.conf.edited";
  auto resolvConfEdited = [&](const std::function<std::string(std::string)>& edit,
                              bool folderRemoved) {
    killedWhileConnected();
    const std::string edited = edit(readText(resolvConf));
    ASSERT_NE(edited, readText(resolvConf));
    std::ofstream(resolvConf, std::ios::trunc) << edited;
    if (folderRemoved) {
      ASSERT_GT(std::filesystem::remove_all(state), 0u);
    } else {
      ASSERT_TRUE(std::filesystem::exists(backup));
    }
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), baseline_);
    EXPECT_EQ(readText(editedCopy), edited);
    EXPECT_FALSE(std::filesystem::exists(backup));
    if (folderRemoved) id = saveConfiguration();
  };
  const auto appendLine = [](std::string ours) { return ours + "nameserver 192.0.2.99\n"; };
  // The journal's copies set aside as unreadable, every name taken, with modification times
  // `base` + the rank that `rankOf` gives each name's number.
  auto journalCopyName = [&](int n) {
    return state /
           ("tunnel-network.json.unreadable" + (n > 1 ? "." + std::to_string(n) : std::string()));
  };
  auto everyCopyNameTaken = [&](std::filesystem::file_time_type base,
                                const std::function<int(int)>& rankOf) {
    for (int n = 1; n <= maxFilesAside; ++n) {
      std::ofstream(journalCopyName(n)) << "an earlier journal " << n;
      std::filesystem::last_write_time(journalCopyName(n), base + std::chrono::seconds(rankOf(n)));
    }
  };
  // Killed while connected and the journal then damaged (`text`): the start-up restore must set
  // it aside and undo by marks, and say so as it ends.
  auto damagedJournalIsSetAside = [&](const std::string& text) {
    killedWhileConnected();
    std::ofstream(journal, std::ios::trunc) << text;
    std::ofstream(serviceLog(), std::ios::app).flush();
    const auto from = std::filesystem::file_size(serviceLog());
    startService({}, serviceLog().string());
    ASSERT_TRUE(testing::waitForTextWhileRunning(service_, serviceLog(), from,
                                                 "Start-up restore ended", 60s))
        << readText(serviceLog()).substr(from);
    EXPECT_NE(readText(serviceLog()).find("nothing of an earlier run is left", from),
              std::string::npos)
        << readText(serviceLog()).substr(from);
    EXPECT_EQ(networkDump(), baseline_);
  };

  struct Row {
    const char* name;
    std::function<void()> leave;
    std::function<void()> heal;
  };
  const std::vector<Row> rows = {
      {"a stop whose cleanup failed",
       [&] {
         connectTunnel();
         // The member's file cannot be put back: the stop's cleanup fails.
         std::ofstream(backup, std::ios::trunc) << "nameserver 203.0.113.66\n";
         testing::runAsync(io_, connection_->stop(id));
         ASSERT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
         const auto error = lastError(id);
         ASSERT_TRUE(error);
         EXPECT_EQ(error->domain(), "TeskVPNMacPacketTunnel.OVFailure") << *error;
         // A start while that cleanup still fails is refused for what is left, not for the stop.
         startFailsWith(5103, 30s);
       },
       [&] { std::ofstream(backup, std::ios::trunc) << originalResolv_; }},
      {"another program's owner-flagged table, let go",
       [&] {
         holder =
             ::popen(("ip netns exec " + clientNetns_ + " nft -i >/dev/null 2>&1").c_str(), "w");
         ASSERT_TRUE(holder);
         std::fputs("add table inet teskvpn { flags owner; }\n", holder);
         std::fflush(holder);
         const auto until = std::chrono::steady_clock::now() + 5s;
         while (!tableListed() && std::chrono::steady_clock::now() < until) {
           std::this_thread::sleep_for(20ms);
         }
         ASSERT_TRUE(tableListed()) << "the other program's table did not appear";
         startFailsWith(5102, 30s);
         EXPECT_TRUE(tableListed());  // theirs, untouched
       },
       [&] {
         ::pclose(std::exchange(holder, nullptr));
         const auto until = std::chrono::steady_clock::now() + 5s;
         while (tableListed() && std::chrono::steady_clock::now() < until) {
           std::this_thread::sleep_for(20ms);
         }
         ASSERT_FALSE(tableListed()) << "the other program's table stayed after it ended";
       }},
      {"an unreadable journal after a kill while connected",
       [&] { journalLost("{\"version\": 1, \"routes\": ["); },
       {}},
      {"a journal of a newer version after a kill while connected",
       [&] { journalLost("{\"version\": 2, \"future\": true}"); },
       {}},
      {"a resolv.conf over the read bound after a kill while connected",
       [&] {
         killedWhileConnected();
         // Another program's file, far larger than any resolver file: it stays as it is, and
         // the restore goes through all the same.
         const std::string large(2 * 1024 * 1024, '#');
         std::ofstream(folder_ / "resolv.conf", std::ios::trunc) << large;
         startServiceAndAwaitItsRestore();
         EXPECT_FALSE(std::filesystem::exists(journal));
         EXPECT_FALSE(std::filesystem::exists(backup));
         EXPECT_EQ(readText(folder_ / "resolv.conf"), large);
       },
       // That program puts the member's file back.
       [&] { std::ofstream(folder_ / "resolv.conf", std::ios::trunc) << originalResolv_; }},
      {"a firewall helper that hangs on the install and on its undo, then works again",
       [&] {
         ASSERT_TRUE(helpers.hold());
         const std::size_t before = helpers.started();
         // The cause (the leak blocking's step), though its undo failed too.
         startFailsWith(5008, 60s);
         EXPECT_GE(helpers.started() - before, 2u);  // the install's helper and the undo's
       },
       [&] { ASSERT_TRUE(helpers.letGo()); }},
      {"another program's table without our mark, made while the service runs",
       [&] { theirTableRefusesTheStart(false); }, theyDeleteTheirTable},
      {"another program's table without our mark, made before the service starts",
       [&] { theirTableRefusesTheStart(true); }, theyDeleteTheirTable},
      {"a restore run while a tunnel is connected",
       [&] {
         // It used to exit 0 after removing the live tunnel's routes, address, table,
         // resolv.conf and journal, while the service went on answering "connected".
         liveTunnelIsLeftAlone(restoreCommand, restoreLog, "nothing is undone while it runs");
         // The control: the same command, once no service holds the folder, undoes what a
         // killed service left.
         killedWhileConnected();
         EXPECT_EQ(
             testing::exitStatusWithin(testing::spawnProcess(restoreCommand, restoreLog), 30s),
             std::optional<int>(0))
             << readText(restoreLog);
         EXPECT_EQ(networkDump(), baseline_);
         startService();
       },
       {}},
      {"a second service started on the same state folder while a tunnel is connected",
       [&] {
         // It used to take over the socket path and undo the live tunnel at its start-up
         // restore, then serve on beside the first.
         liveTunnelIsLeftAlone(serviceCommand(), (folder_ / "second.log").string(),
                               "already serves");
       },
       {}},
      {"the journal deleted after a kill while connected, resolv.conf a file of 0664 root:4242",
       [&] { journalDeleted(resolvConfAGroupFile); }, ownResolvConf},
      {"the journal deleted after a kill while connected, resolv.conf a link",
       [&] { journalDeleted(resolvConfALink); }, ownResolvConf},
      {"the journal deleted after a kill while connected, resolv.conf missing",
       [&] { journalDeleted(resolvConfGone); }, ownResolvConf},
      {"a journal whose packetFilter is a text after a kill while connected",
       [&] { journalSpoiled([](Json::Value& written) { written["packetFilter"] = "yes"; }); },
       {}},
      {"a journal whose device is a list after a kill while connected",
       [&] {
         journalSpoiled(
             [](Json::Value& written) { written["device"] = Json::Value(Json::arrayValue); });
       },
       {}},
      {"a journal with a route's prefix a text after a kill while connected",
       [&] { journalSpoiled([](Json::Value& written) { written["routes"][0]["prefix"] = "x"; }); },
       {}},
      {"our table flagged dormant by an admin while connected",
       [&] {
         connectTunnel();
         ASSERT_EQ(shell(nft + "add table inet teskvpn '{ flags dormant; }'"), 0);
         testing::runAsync(io_, connection_->stop(id));
         ASSERT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
         EXPECT_FALSE(lastError(id)) << *lastError(id);
         EXPECT_EQ(networkDump(), baseline_);
       },
       {}},
      {"the previous release's journal and table after a kill while connected",
       [&] {
         killedWhileConnected();
         // That release made the same table without the mark, and kept no record of the
         // original resolv.conf beside the backup; its journal is of the same version.
         std::istringstream listing(testing::runShell(nft + "list table inet teskvpn"));
         std::string line, unmarked;
         while (std::getline(listing, line)) {
           if (line.find("comment \"brenn.teskvpn leak blocking\"") == std::string::npos) {
             unmarked += line + "\n";
           }
         }
         std::ofstream(folder_ / "earlier.nft") << unmarked;
         ASSERT_EQ(shell(nft + "delete table inet teskvpn"), 0);
         ASSERT_EQ(shell(nft + "-f " + (folder_ / "earlier.nft").string()), 0) << unmarked;
         std::filesystem::remove(state / "resolv.conf.original.json");
         startServiceAndAwaitItsRestore();
         EXPECT_EQ(networkDump(), baseline_);
         EXPECT_FALSE(std::filesystem::exists(journal));
       },
       {}},
      {"the lock file deleted while a tunnel is connected, then a restore",
       [&] {
         // A restore then took a new lock file and undid the live tunnel, and so did every later
         // one: the live TUN device refuses it, whatever became of the file.
         ASSERT_TRUE(std::filesystem::remove(lockFile_));
         liveTunnelIsLeftAlone(restoreCommand, restoreLog, "nothing is undone while it runs");
       },
       {}},
      {"the lock file deleted while a tunnel is connected, then a second service",
       [&] {
         ASSERT_TRUE(std::filesystem::remove(lockFile_));
         liveTunnelIsLeftAlone(otherServiceCommand, (folder_ / "second.log").string(),
                               "already serves");
         EXPECT_FALSE(std::filesystem::exists(folder_ / "other.sock"));
       },
       {}},
      {"a journal naming another program's proto static route after a kill while connected",
       [&] {
         // The default route as systemd-networkd makes it: "static", as the earlier release's
         // routes were, but on no device of ours.
         const std::string add = "ip -n " + clientNetns_ +
                                 " route add default via 198.18.0.1 dev " + fixtureName_ +
                                 "-vc proto static";
         ASSERT_EQ(shell(add), 0);
         const std::string before = networkDump();
         const std::string index =
             testing::runShell("ip netns exec " + clientNetns_ + " cat /sys/class/net/" +
                               fixtureName_ + "-vc/ifindex");
         theirsNamedByTheJournal(before, [&](Json::Value& written) {
           Json::Value route(Json::objectValue);
           route["address"] = "0.0.0.0";
           route["prefix"] = 0;
           route["kind"] = "unicast";
           route["gateway"] = "198.18.0.1";
           route["index"] = std::stoi(index);
           written["routes"].append(route);
         });
         EXPECT_EQ(readText(serviceLog()).find("removed route 0.0.0.0/0"), std::string::npos);
       },
       [&] { ASSERT_EQ(shell("ip -n " + clientNetns_ + " route del default proto static"), 0); }},
      {"a journal naming another program's TUN device after a kill while connected",
       [&] {
         ASSERT_EQ(shell("ip -n " + clientNetns_ + " tuntap add dev tun7 mode tun && ip -n " +
                         clientNetns_ + " addr add 10.99.0.1/24 dev tun7"),
                   0);
         const std::string before = networkDump();
         const std::string index = testing::runShell("ip netns exec " + clientNetns_ +
                                                     " cat /sys/class/net/tun7/ifindex");
         theirsNamedByTheJournal(before, [&](Json::Value& written) {
           written["device"]["name"] = "tun7";
           written["device"]["index"] = std::stoi(index);
           Json::Value address(Json::objectValue);
           address["address"] = "10.99.0.1";
           address["prefix"] = 24;
           written["addresses"].append(address);
         });
         EXPECT_EQ(readText(serviceLog()).find("removed address 10.99.0.1"), std::string::npos);
       },
       [&] { ASSERT_EQ(shell("ip -n " + clientNetns_ + " link del tun7"), 0); }},
      {"a restore with another state folder while a tunnel is connected",
       [&] {
         liveTunnelIsLeftAlone(restoreFor(otherState), restoreLog,
                               "nothing is undone while it runs");
       },
       {}},
      {"a second service with another state folder while a tunnel is connected",
       [&] {
         liveTunnelIsLeftAlone(otherServiceCommand, (folder_ / "second.log").string(),
                               "already serves");
         EXPECT_FALSE(std::filesystem::exists(folder_ / "other.sock"));
       },
       {}},
      {"the state folder removed after a kill while connected, resolv.conf a file of 0664 "
       "root:4242",
       [&] { stateFolderRemoved(resolvConfAGroupFile); }, ownResolvConf},
      {"the state folder removed after a kill while connected, resolv.conf a link",
       [&] { stateFolderRemoved(resolvConfALink); }, ownResolvConf},
      {"the state folder removed after a kill while connected, resolv.conf missing",
       [&] { stateFolderRemoved(resolvConfGone); }, ownResolvConf},
      {"the journal a failed undo wrote, read back by the next start",
       [&] {
         // Killed while connected and the journal lost: the start-up undoes by marks, and the
         // leak-blocking table's undo fails (its helper hangs): the journal that undo writes
         // must be one the next start reads, not one it sets aside.
         killedWhileConnected();
         ASSERT_TRUE(std::filesystem::remove(journal));
         ASSERT_TRUE(helpers.hold());
         std::ofstream(serviceLog(), std::ios::app).flush();
         const auto from = std::filesystem::file_size(serviceLog());
         startService({}, serviceLog().string());
         ASSERT_TRUE(testing::waitForTextWhileRunning(service_, serviceLog(), from,
                                                      "Start-up restore failed", 60s))
             << readText(serviceLog()).substr(from);
         ASSERT_TRUE(std::filesystem::exists(journal));
         ASSERT_TRUE(helpers.letGo());
       },
       [&] {
         // The start (the row's last step) retries the restore from that journal.
         connectTunnel();
         for (const auto& entry : std::filesystem::directory_iterator(state)) {
           EXPECT_EQ(entry.path().filename().string().find(".unreadable"), std::string::npos)
               << entry.path();
         }
         testing::runAsync(io_, connection_->stop(id));
         ASSERT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
       }},
      {"a journal naming another interface's index and address after a kill while connected",
       [&] {
         const std::string veth = fixtureName_ + "-vc";
         const int index = std::stoi(testing::runShell("ip netns exec " + clientNetns_ +
                                                       " cat /sys/class/net/" + veth + "/ifindex"));
         journalEdited([&](Json::Value& written) {
           written["device"]["index"] = index;
           Json::Value address(Json::objectValue);
           address["address"] = "198.18.0.2";
           address["prefix"] = 30;
           written["addresses"].append(address);
         });
       },
       {}},
      {"a journal with a route's prefix out of range after a kill while connected",
       [&] { journalSpoiled([](Json::Value& written) { written["routes"][0]["prefix"] = 999; }); },
       {}},
      {"a journal with a route of an unknown kind after a kill while connected",
       [&] {
         journalSpoiled([](Json::Value& written) { written["routes"][0]["kind"] = "bogus"; });
       },
       {}},
      {"a journal naming no routes and no DNS settings after a kill while connected",
       [&] {
         journalEdited([](Json::Value& written) {
           written["routes"] = Json::Value(Json::arrayValue);
           written["resolvers"] = Json::Value();
         });
       },
       {}},
      {"a lock that cannot be taken", lockCannotBeTaken,
       [&] {
         std::filesystem::remove_all(lockFile_);
         startService();
       }},
      {"a line appended to our resolv.conf after a kill while connected, the journal kept",
       [&] { resolvConfEdited(appendLine, false); },
       {}},
      {"a line appended to our resolv.conf after a kill while connected, the state folder removed",
       [&] { resolvConfEdited(appendLine, true); },
       {}},
      {"our resolv.conf's header kept and the rest rewritten after a kill while connected",
       [&] {
         resolvConfEdited(
             [](std::string ours) {
               return ours.substr(0, ours.find('\n') + 1) + "nameserver 192.0.2.99\nsearch lan\n";
             },
             false);
       },
       {}},
      {"one base64 line of our resolv.conf's record damaged after a kill while connected",
       [&] {
         resolvConfEdited(
             [](std::string ours) {
               const auto at = ours.find("# teskvpn-previous-bytes: ") + 26;
               ours[at] = ours[at] == 'A' ? 'B' : 'A';
               return ours;
             },
             false);
       },
       {}},
      {"a line appended to our resolv.conf, then a clean stop",
       [&] {
         connectTunnel();
         const std::string edited = appendLine(readText(resolvConf));
         std::ofstream(resolvConf, std::ios::trunc) << edited;
         testing::runAsync(io_, connection_->stop(id));
         ASSERT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
         EXPECT_FALSE(lastError(id)) << *lastError(id);
         EXPECT_EQ(networkDump(), baseline_);
         EXPECT_EQ(readText(editedCopy), edited);
       },
       {}},
      {"a resolv.conf of 300 KiB, the state folder removed after a kill while connected",
       [&] {
         // Too large for our file to keep a copy of: only the state folder had it, and the log
         // says so when it cannot come back.
         std::ofstream(resolvConf, std::ios::trunc) << std::string(300 * 1024, '#') << "\n";
         killedWhileConnected();
         const std::string ours = readText(resolvConf);
         ASSERT_GT(std::filesystem::remove_all(state), 0u);
         std::ofstream(serviceLog(), std::ios::app).flush();
         const auto from = std::filesystem::file_size(serviceLog());
         startServiceAndAwaitItsRestore();
         const std::string log = readText(serviceLog()).substr(from);
         EXPECT_EQ(log.find("do not match their hash"), std::string::npos) << log;
         EXPECT_NE(log.find("larger than ours keeps a copy of"), std::string::npos) << log;
         EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(resolvConf)));
         EXPECT_EQ(readText(state / "resolv.conf.unrecorded"), ours);
         id = saveConfiguration();
       },
       ownResolvConf},
      {"a folder among the journal's set-aside names, every name taken",
       [&] {
         // The folder is the copy set aside longest ago; it cannot be replaced, so the next
         // oldest copy gives way.
         everyCopyNameTaken(std::filesystem::file_time_type::clock::now() - std::chrono::hours(1),
                            [](int n) { return n == 4   ? 0
                                               : n == 6 ? 1
                                                        : n + 1; });
         std::filesystem::remove(journalCopyName(4));
         std::filesystem::create_directory(journalCopyName(4));
         std::filesystem::last_write_time(
             journalCopyName(4),
             std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
         damagedJournalIsSetAside("{\"version\": 1, \"routes\": [");
         EXPECT_EQ(readText(journalCopyName(6)), "{\"version\": 1, \"routes\": [");
         EXPECT_TRUE(std::filesystem::is_directory(journalCopyName(4)));
       },
       {}},
      {"the clock stepped back below the journal's set-aside copies, every name taken",
       [&] {
         // Every copy an hour ahead of the clock: each new copy must still count as the newest.
         everyCopyNameTaken(std::filesystem::file_time_type::clock::now() + std::chrono::hours(1),
                            [](int n) { return n == 5   ? 0
                                               : n == 8 ? 1
                                                        : n + 1; });
         damagedJournalIsSetAside("{\"version\": 1, \"first\": [");
         ASSERT_EQ(readText(journalCopyName(5)), "{\"version\": 1, \"first\": [");
         damagedJournalIsSetAside("{\"version\": 1, \"second\": [");
         EXPECT_EQ(readText(journalCopyName(8)), "{\"version\": 1, \"second\": [");
         EXPECT_EQ(readText(journalCopyName(5)), "{\"version\": 1, \"first\": [");
       },
       {}},
      {"a restore in another network namespace on the same state folder while a tunnel is "
       "connected",
       [&] {
         // resolv.conf is shared by namespaces unless /etc/netns/NAME/resolv.conf exists, and
         // so is the default state folder: such a restore used to put the member's file back
         // under the live tunnel and erase its journal. The namespace, and the lock file its
         // restore makes, go with the row.
         struct OtherNamespace {
           std::string name = "tesk-other-" + std::to_string(::getpid());
           std::filesystem::path lock;
           ~OtherNamespace() {
             if (!lock.empty()) std::filesystem::remove(lock);
             shell("ip netns del " + name + " 2>/dev/null");
           }
         } other;
         ASSERT_EQ(shell("ip netns add " + other.name), 0);
         other.lock = inNamespace(other.name, [] { return platform::NetworkStateLock::pathFor(); });
         ASSERT_FALSE(other.lock.empty());
         liveTunnelIsLeftAlone(restoreIn(other.name, state), restoreLog,
                               "owns what this state folder's journal or resolv.conf names");
         // The control: once the service is gone, the same restore puts the member's file back
         // and ends the journal; the service's next start undoes the rest in its namespace.
         killedWhileConnected();
         EXPECT_EQ(testing::exitStatusWithin(
                       testing::spawnProcess(restoreIn(other.name, state), restoreLog), 30s),
                   std::optional<int>(0))
             << readText(restoreLog);
         EXPECT_EQ(readText(resolvConf), originalResolv_);
         EXPECT_FALSE(std::filesystem::exists(journal));
         startServiceAndAwaitItsRestore();
         EXPECT_EQ(networkDump(), baseline_);
       },
       {}},
  };
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kLeftoverRows))
      << "every row needs its test: change kLeftoverRows";
  const Row& row = rows.at(static_cast<std::size_t>(GetParam()));
  SCOPED_TRACE(row.name);
  row.leave();
  if (row.heal) row.heal();
  if (!::testing::Test::HasFatalFailure()) {
    connectTunnel();
    testing::runAsync(io_, connection_->stop(id));
    EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
    EXPECT_FALSE(lastError(id)) << *lastError(id);
    EXPECT_EQ(networkDump(), baseline_);
  }
  if (holder) ::pclose(holder);
}

INSTANTIATE_TEST_SUITE_P(Row, TunnelServiceLeftovers, ::testing::Range(0, kLeftoverRows));

// The state folder removed under the running service while a tunnel is up (an administrator's
// `systemctl clean` of the restore unit, which shares it, or `rm -rf`): the live tunnel stops
// cleanly, and the service makes the folder again (0700, its own) where it next writes, so the
// next save and start work without a restart of the service.
TEST_F(TunnelServiceProcess, AStateFolderRemovedUnderTheServiceIsMadeAgainAndTheNextStartConnects) {
  const std::string id = saveConfiguration();
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000031")));
  ASSERT_EQ(waitForStatus(id, connected), connected)
      << lastError(id).value_or(PlatformError("none", 0));
  const auto state = folder_ / "state";
  ASSERT_GT(std::filesystem::remove_all(state), 0u);
  testing::runAsync(io_, connection_->stop(id));
  ASSERT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
  EXPECT_EQ(networkDump(), baseline_);

  // A start with the folder still gone (it journals there first), then a save with it gone again.
  auto connectAndStop = [&](const std::string& which, const char* attempt) {
    testing::runAsync(io_, connection_->start(which, options(attempt)));
    ASSERT_EQ(waitForStatus(which, connected), connected)
        << lastError(which).value_or(PlatformError("none", 0));
    EXPECT_TRUE(std::filesystem::exists(state / "tunnel-network.json"));
    testing::runAsync(io_, connection_->stop(which));
    ASSERT_EQ(waitForStatus(which, disconnected, 15s), disconnected);
    EXPECT_FALSE(lastError(which)) << *lastError(which);
    EXPECT_EQ(networkDump(), baseline_);
  };
  connectAndStop(id, "0A0B0C0D-0000-4000-8000-000000000032");
  ASSERT_GT(std::filesystem::remove_all(state), 0u);
  const std::string saved = saveConfiguration();
  struct stat info {};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, 0u);
  connectAndStop(saved, "0A0B0C0D-0000-4000-8000-000000000033");
}

TEST_F(TunnelServiceProcess, ServesUnderSocketActivation) {
  EXPECT_EQ(stopService(SIGTERM), 0);
  std::filesystem::remove(socket());
  auto command = serviceCommand();
  // The activator listens and hands the socket over; the service takes everything else from
  // its options.
  std::vector<std::string> activated = {"ip",
                                        "netns",
                                        "exec",
                                        clientNetns_,
                                        "systemd-socket-activate",
                                        "-l",
                                        socket(),
                                        TESK_SERVICE_BINARY};
  for (std::size_t i = 8; i < command.size(); ++i) {
    if (command[i] == "--socket") {
      ++i;
      continue;
    }
    activated.push_back(command[i]);
  }
  startService(activated);
  const std::string id = saveConfiguration();
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000009")));
  EXPECT_EQ(waitForStatus(id, connected), connected);
  // SIGTERM while connected: the tunnel is stopped cleanly before the service exits with 0.
  EXPECT_EQ(stopService(SIGTERM), 0);
  EXPECT_EQ(networkDump(), baseline_);
}

// The shipped units, pointed at the built executable, pass systemd's own checks.
TEST(TunnelServiceUnits, SystemdAcceptsThem) {
  if (shell("command -v systemd-analyze >/dev/null") != 0)
    TESK_PREREQUISITE_MISSING() << "no systemd-analyze";
  const auto folder =
      std::filesystem::temp_directory_path() / ("tesk-units-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(TESK_SYSTEMD_UNITS)) {
    std::string text = readText(entry.path());
    const std::string installed = "/usr/libexec/brenn.teskvpn/TeskVPNMacPacketTunnel";
    for (auto at = text.find(installed); at != std::string::npos; at = text.find(installed)) {
      text.replace(at, installed.size(), TESK_SERVICE_BINARY);
    }
    std::ofstream(folder / entry.path().filename()) << text;
    names += " " + entry.path().filename().string();
  }
  EXPECT_NE(names.find("teskvpn-tunnel.socket"), std::string::npos);
  const std::string output =
      testing::runShell("cd " + folder.string() + " && systemd-analyze verify --man=no" + names +
                        " 2>&1; echo rc=$?");
  EXPECT_EQ(output, "rc=0\n");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tesk
