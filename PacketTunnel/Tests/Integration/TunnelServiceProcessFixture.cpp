/*
 * Runs the tunnel service as a separate process in a client network namespace against a fixture
 * server, then checks what it changes, sends and leaves behind. SetUp starts the server, builds a
 * per-test folder with its own resolv.conf, installs an nftables counter on the client veth,
 * records a baseline network dump and starts the service. TearDown kills the service, drains the
 * connection and removes the namespace's lock file before the server and its namespaces go.
 * options() gets admission material through the fake membership reply and keeps each ticket and
 * session so expectNoSecretsOutside can search for them. FirewallHelperHold wraps the real
 * nftables helper in a script that logs each start and waits on a shared flock first.
 */
#include "TunnelServiceProcessFixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TeskCore/openvpn/OVAdmissionAPI.hpp"
#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "TeskCore/openvpn/OVStartOptions.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"
#include "TeskPlatform/tunnel/NetworkStateLock.hpp"
#include "Testing/IcmpEcho.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/OVFixtureScript.hpp"

namespace tesk::testing {

// Builds a setpriv bounding set from every CapabilityBoundingSet= line of the unit: start from
// "-all", then add each name lowercased without its "cap_" prefix, so "CAP_NET_ADMIN CAP_NET_RAW"
// gives "-all,+net_admin,+net_raw". With no such line the result is "-all", which is an empty
// bounding set.
std::string unitBoundingSet(const std::string& unit) {
  std::istringstream lines(readText(std::filesystem::path(TESK_SYSTEMD_UNITS) / unit));
  std::string line, set = "-all";
  const std::string key = "CapabilityBoundingSet=";
  while (std::getline(lines, line)) {
    // A prefix test only, so indented or commented-out lines are skipped.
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

std::vector<std::string> underUnitCapabilities(const std::string& unit,
                                               std::vector<std::string> command) {
  // The wrapper goes after the first four words, so only the words from the fifth on run under the
  // unit's bounding set; the command needs at least four words.
  command.insert(command.begin() + 4, {"setpriv", "--bounding-set=" + unitBoundingSet(unit), "--"});
  return command;
}

bool ping(const std::string& address) {
  testing::IcmpPinger pinger(false);
  // Three attempts with a 2 s wait each, so an unreachable address costs about 6 s.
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
  // Stays -1 until the server thread has listened (1) or failed to bind or listen (0); the client
  // waits on it so that connect cannot run before listen.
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
      // Waits up to 10 s for a connection; a timeout reports 0 bytes.
      if (::poll(&p, 1, 10000) <= 0) return 0;
      const int peer = ::accept(fd, nullptr, nullptr);
      std::size_t total = 0;
      char buffer[65536];
      for (;;) {
        pollfd q{peer, POLLIN, 0};
        // Stops after 10 s without data, on end of stream or on error, so the total is what
        // arrived before the client closed or stalled.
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
        // Sends 64 KiB slices with the last one shortened; MSG_NOSIGNAL turns a reset peer into an
        // error return instead of SIGPIPE.
        const ssize_t n =
            ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
    return 0;
  });
  // received is written by the server thread and is read only after this join.
  server.join();
  return received;
}

FirewallHelperHold::FirewallHelperHold(const std::filesystem::path& folder)
    : executable_(folder / "firewall-helper"),
      starts_(folder / "firewall-helper.starts"),
      lock_(folder / "firewall-helper.lock") {
  const auto real =
      std::filesystem::path(TESK_SERVICE_BINARY).parent_path() / "TeskVPNNftablesTransaction";
  // Creates the lock file so that the open below and the script's flock find it.
  std::ofstream{lock_};
  // The script appends its PID, takes and drops a shared lock (so it waits only while someone
  // holds an exclusive lock), then execs the real helper with the same PID and arguments.
  std::ofstream(executable_) << "#!/bin/sh\n"
                             << "echo $$ >>'" << starts_.string() << "'\n"
                             << "/usr/bin/flock -s '" << lock_.string() << "' /bin/true\n"
                             << "exec '" << real.string() << "' \"$@\"\n";
  // owner_all replaces the mode with rwx for the owner only.
  std::filesystem::permissions(executable_, std::filesystem::perms::owner_all);
  lockFd_ = ::open(lock_.c_str(), O_RDWR | O_CLOEXEC);
}

std::size_t FirewallHelperHold::started() const {
  const std::string text = readText(starts_);
  // One line per helper start.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// n counts from 1; returns 0 if there were fewer than n starts.
pid_t FirewallHelperHold::startedProcess(std::size_t n) const {
  std::istringstream lines(readText(starts_));
  std::string line;
  for (std::size_t i = 1; std::getline(lines, line); ++i) {
    if (i == n) return static_cast<pid_t>(std::atoi(line.c_str()));
  }
  return 0;
}

void TunnelServiceProcess::SetUp() {
  if (auto reason = ServerFixture::unavailableReason()) TESK_PREREQUISITE_MISSING() << *reason;
  std::string error;
  server_ = ServerFixture::up({"--dns", TESK_DNS_RESPONDER}, error);
  ASSERT_TRUE(server_) << error;
  serverNetns_ = server_->env("FIXTURE_SERVER_NETNS");
  clientNetns_ = server_->env("FIXTURE_CLIENT_NETNS");
  // Drops the server namespace name's last four characters to get the prefix used for the veth
  // name (prefix + "-vc").
  fixtureName_ = serverNetns_.substr(0, serverNetns_.size() - 4);
  // One folder, also for a parameterised test, whose name ("Name/3") would make two, of which
  // TearDown removed only the inner one.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  folder_ = std::filesystem::temp_directory_path() /
            ("tesk-svc-" + std::to_string(::getpid()) + "-" + name);
  // Clears what an earlier run with the same PID and test name may have left.
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_ / "state");
  // Seeds the service's resolv.conf with originalResolv_, so the dumps show only what the service
  // changes.
  std::ofstream(folder_ / "resolv.conf") << originalResolv_;
  // The client's veth counts as a wired interface, so the path is usable.
  sysfs_.addInterface(fixtureName_ + "-vc", 1, "", true);
  // Counts what leaves the client namespace on the veth besides the tunnel's own TCP (and
  // link-local neighbour discovery, which the leak blocking lets pass).
  const std::string veth = "oifname \"" + fixtureName_ + "-vc\" ";
  // At priority 100 the chain sees only packets that no lower-priority output chain dropped; port
  // 1194 TCP and ICMPv6 return before the counter, and everything else out the veth is counted.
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
  // Taken after the probe table exists, so both the baseline and later dumps list it.
  baseline_ = networkDump();
  // Asked inside the client namespace, where the service runs, so the path is that namespace's
  // lock file.
  lockFile_ = inNamespace(clientNetns_, [] { return platform::NetworkStateLock::pathFor(); });
  startService();
}

void TunnelServiceProcess::TearDown() {
  // SIGKILL gives the service no chance to undo its own changes; the log is printed only for a
  // failed test.
  if (service_ > 0) testing::stopProcess(service_, SIGKILL);
  if (HasFailure() && std::filesystem::exists(serviceLog())) {
    std::fprintf(stderr, "The service's log:\n%s", readText(serviceLog()).c_str());
  }
  connection_.reset();
  // restart clears a stopped state so that poll can run the handlers the reset left pending,
  // before the io object outlives its use.
  io_.restart();
  io_.poll();
  // While the namespace is still there (nothing in it holds the lock any more): once it is
  // gone, its identity may come back at once with another test's, whose lock file this is then.
  if (!lockFile_.empty()) std::filesystem::remove_all(lockFile_);
  server_.reset();
  if (!folder_.empty()) std::filesystem::remove_all(folder_);
}

std::vector<std::string> TunnelServiceProcess::serviceCommand() const {
  auto command = testing::tunnelServiceCommand({clientNetns_, TESK_SERVICE_BINARY, socket(),
                                                (folder_ / "state").string(), "4242", sysfs_.root(),
                                                (folder_ / "resolv.conf").string()});
  // The helper flag is added only when a test has set firewallHelper_.
  if (!firewallHelper_.empty()) {
    command.push_back("--firewall-helper");
    command.push_back(firewallHelper_.string());
  }
  return command;
}

void TunnelServiceProcess::startService(std::vector<std::string> command, const std::string& log) {
  // An empty command means the default one from serviceCommand().
  if (command.empty()) command = serviceCommand();
  service_ = testing::spawnProcess(std::move(command), log);
  connection_.reset();
  // Ready within a second alone; a sanitized build's process start takes seconds of its own
  // on a loaded machine (3 s from exec to its first system call at a load of 85 on 8 cores),
  // and a service that never comes up still fails here.
  connection_ = testing::connectWhenUp(io_, socket(), 30s);
  ASSERT_TRUE(connection_) << "the service did not come up";
}

void TunnelServiceProcess::startServiceAndAwaitItsRestore() {
  // Opening in append mode creates the log if needed without truncating it; its size marks where
  // this run's output starts, so the same message from an earlier run is not matched.
  std::ofstream(serviceLog(), std::ios::app).flush();
  const auto from = std::filesystem::file_size(serviceLog());
  startService({}, serviceLog().string());
  ASSERT_TRUE(testing::waitForTextWhileRunning(
      service_, serviceLog(), from, "the network state an earlier run left is undone", 60s))
      << "the start-up restore did not end:\n"
      << readText(serviceLog()).substr(from);
}

std::string TunnelServiceProcess::saveConfiguration() {
  platform::TunnelConfiguration c;
  c.providerBundleIdentifier = "brenn.teskvpn.macos.zozorazudi.PacketTunnel";
  c.serverAddress = "TeskVPN OV";
  c.providerConfiguration = {{"schemaVersion", 1}};
  c.includeAllNetworks = true;
  c.localizedDescription = "테스크 VPN Mac OV 개발";
  c.enabled = true;
  // Returns the identifier the service assigned to the saved configuration.
  return testing::runAsync(io_, connection_->saveConfiguration(c)).id;
}

platform::TunnelStartOptions TunnelServiceProcess::options(const std::string& attemptID,
                                                           const std::string& caFile) {
  auto [ticket, session] = server_->newTicket();
  const std::string dir = server_->env("FIXTURE_DIR");
  const std::string reply = testing::fixtureAdmissionReply(
      {server_->env("FIXTURE_HOST"), server_->env("FIXTURE_TLS_SERVER_NAME"), dir + "/" + caFile,
       dir + "/tc2-client.key", ticket, session});
  // Queues the fake reply for the "tcp-connect" request that the post below makes.
  membership_.enqueue("tcp-connect", testing::FakeReply::json(200, reply));
  const auto node = QualifiedOVNode::make("fixture", server_->env("FIXTURE_HOST"), 1194,
                                          server_->env("FIXTURE_TLS_SERVER_NAME"));
  // The clock readings before and after the post bound the request time for readReply.
  const double requestedAt = OVMonotonicClock::now();
  const MemberHTTPReply answer =
      testing::runAsync(io_, transport_->post("tcp-connect", R"({"serverId":"fixture"})"));
  const OVMaterial material = OVAdmissionAPI::readReply(
      answer, node, requestedAt, OVMonotonicClock::now(), std::chrono::system_clock::now());
  platform::TunnelStartOptions out;
  // std::get throws bad_variant_access if an encoded value does not hold Data.
  for (const auto& [key, value] : OVStartOptions::encode(material)) {
    out.values.emplace(key,
                       platform::TunnelOptionData{std::get<OVStartOptions::Data>(value).bytes});
  }
  out.values.emplace("attemptID", attemptID);
  // Kept for expectNoSecretsOutside, across every options() call of the test.
  tickets_.push_back(ticket);
  sessions_.push_back(session);
  return out;
}

std::string TunnelServiceProcess::leakCounter() {
  const std::string rules =
      testing::runShell("ip netns exec " + clientNetns_ + " nft list table inet leakprobe");
  const auto at = rules.rfind("counter packets ");
  // 16 is the length of "counter packets ", so "counter packets 3 bytes 180" gives "3"; "?" when
  // the table or counter is missing.
  return at == std::string::npos ? "?" : rules.substr(at + 16, rules.find(' ', at + 16) - at - 16);
}

std::string TunnelServiceProcess::resolvConfAttributes() const {
  const auto path = folder_ / "resolv.conf";
  struct stat st {};
  // lstat reports the link itself when resolv.conf is a symbolic link.
  if (::lstat(path.c_str(), &st) != 0) return "resolv.conf: none\n";
  char mode[8];
  // Permission bits including setuid, setgid and sticky as four octal digits, giving for example
  // "resolv.conf: file 0644 0:0".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::string text = std::string("resolv.conf: ") + (S_ISLNK(st.st_mode) ? "link" : "file") + " " +
                     mode + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  if (S_ISLNK(st.st_mode)) text += " -> " + std::filesystem::read_symlink(path).string();
  return text + "\n";
}

std::string TunnelServiceProcess::networkDump() {
  const std::string ns = " -n " + clientNetns_ + " ";
  // Routes, rules and addresses for both families, bare link names (second field only), nftables
  // tables, and the resolv.conf attributes and contents, all as one text for comparison with the
  // baseline.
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
    // Drops each whole line that mentions fe80:, not just the address.
    if (line.find("fe80:") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

void TunnelServiceProcess::expectNoSecretsOutside() {
  // The running service's command line and environment, plus every regular file under the test
  // folder, including the state folder and the log.
  std::vector<std::string> places = {readText("/proc/" + std::to_string(service_) + "/cmdline"),
                                     readText("/proc/" + std::to_string(service_) + "/environ")};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
    if (entry.is_regular_file()) places.push_back(readText(entry.path()));
  }
  for (const auto& text : places) {
    // Each recorded ticket and session must be absent from every place.
    for (const auto& secret : tickets_) EXPECT_EQ(text.find(secret), std::string::npos);
    for (const auto& secret : sessions_) EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

}  // namespace tesk::testing
