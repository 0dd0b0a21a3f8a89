// The tunnel's DNS against the real systemd-resolved on a private bus, and resolv.conf under a
// bind mount, each in mount and network namespaces of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "TeskPlatform/tunnel/LinuxTunnelNetwork.hpp"
#include "TeskPlatform/tunnel/ResolvConfFile.hpp"
#include "TeskPlatform/tunnel/TunPacketFlow.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/ResolvedTestDaemon.hpp"
#include "Testing/TunnelPlans.hpp"
#include "Testing/TunnelTestNamespaces.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ResolvedTestDaemon;
using testing::TunnelTestNamespaces;

// Runs `body` in a grandchild process with fresh mount, network and process-id namespaces;
// returns what it returned, or why it did not finish within `limit`. The grandchild is the
// namespace's first process: when it ends, or its parent is killed, every daemon it started
// ends with it.
std::string inChild(const std::function<std::string()>& body, std::chrono::seconds limit = 60s) {
  // The pipe carries the grandchild's one-line result back. The parent closes its own write end
  // below, so its read loop sees end of file only once both child processes have exited.
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child < 0) return "fork";
  if (child == 0) {
    ::close(pipeEnds[0]);
    // Each result gets a trailing newline, which the parent strips once at the end. A failed write
    // is ignored because the process exits right after.
    auto report = [&](std::string result) {
      result += '\n';
      [[maybe_unused]] auto ignored = ::write(pipeEnds[1], result.data(), result.size());
    };
    // Unsharing the process-id namespace does not move the caller into it; only children forked
    // afterwards enter it. That is why a second fork follows, and why that child is the
    // namespace's first process.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) {
      report("unshare failed");
      ::_exit(0);
    }
    const pid_t first = ::fork();
    if (first == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string result;
      try {
        // An exception from the body becomes its result text instead of escaping a forked child.
        result = body();
      } catch (const std::exception& error) {
        result = std::string("exception: ") + error.what();
      }
      report(result);
      ::_exit(0);
    }
    if (first < 0) report("fork in the namespace failed");
    ::waitpid(first, nullptr, 0);
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::string result;
  pollfd entry{pipeEnds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A spent deadline, a poll timeout (0) or a poll error (negative) all end in the kill. Any
    // partial text already read is kept after the "timed out" prefix.
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(child, SIGKILL);  // takes the namespace's first process and all below with it
      result = "timed out; so far: " + result;
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
    // A read of 0 means every write end has closed; a negative read also ends the loop.
    if (n <= 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeEnds[0]);
  ::waitpid(child, nullptr, 0);
  // Only the newline added by the single report is removed.
  if (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

bool run(const std::string& command) {
  return TunnelTestNamespaces::run(command);
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A DNS query for `name`, type A.
std::string query(std::uint16_t id, const std::string& name) {
  // Header: the id in big-endian order, then flags 0x0100 (recursion desired), one question and
  // zero answer, authority and additional counts.
  std::string message{
      static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::stringstream labels(name);
  std::string label;
  while (std::getline(labels, label, '.')) message += static_cast<char>(label.size()) + label;
  // Root label 0, then type 1 (A) and class 1 (IN), each as two big-endian bytes.
  message += std::string("\0\0\1\0\1", 5);
  return message;
}

// Sums big-endian 16-bit words, folds carries back into the low 16 bits and complements the
// result. An odd last byte is skipped; here it is only called on a 20-byte header.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t total = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) total += (data[i] << 8) | data[i + 1];
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<std::uint16_t>(~total);
}

// The answer (one A record, 203.0.113.77) to an IPv4 UDP DNS query packet sent to
// 10.8.0.1:53; none for any other packet.
std::optional<std::vector<std::uint8_t>> answerTo(const std::vector<std::uint8_t>& packet) {
  // 28 is a 20-byte IPv4 header plus an 8-byte UDP header; 12 more bytes is the DNS header. The
  // version nibble must be 4 and the protocol UDP.
  if (packet.size() < 28 + 12 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP) return {};
  // The header length nibble counts 32-bit words, so 0x45 gives 5 × 4 = 20 bytes.
  const std::size_t ip = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  const std::uint8_t server[4] = {10, 8, 0, 1};
  // Bytes 16–19 of the IPv4 header are the destination address. The UDP destination port is at
  // ip+2 and ip+3, so 0 and 53 means port 53.
  if (std::memcmp(&packet[16], server, 4) != 0 || packet[ip + 2] != 0 || packet[ip + 3] != 53) {
    return {};
  }
  const std::uint8_t* dns = &packet[ip + 8];
  const std::size_t dnsSize = packet.size() - ip - 8;
  std::size_t end = 12;  // past the question's name, type and class
  while (end < dnsSize && dns[end] != 0) end += dns[end] + 1;
  // Skips the zero byte, type and class; 35 becomes 40, the end of the question.
  end += 5;
  // A name running past the packet yields no answer, rather than reading beyond it.
  if (end > dnsSize) return {};
  std::vector<std::uint8_t> reply(dns, dns + end);
  reply[2] = 0x81;             // response, recursion desired
  reply[3] = 0x80;             // recursion available, no error
  reply[6] = 0, reply[7] = 1;  // one answer
  reply[8] = reply[9] = 0;     // no authority
  reply[10] = reply[11] = 0;   // no additional (no EDNS)
  // The name is a compression pointer to offset 12 (the question's name), followed by type A,
  // class IN, TTL 60, data length 4 and the address.
  const std::uint8_t answer[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 77};
  reply.insert(reply.end(), answer, answer + sizeof answer);

  // A 20-byte IPv4 header without options, an 8-byte UDP header, then the DNS reply; the vector
  // starts zeroed.
  std::vector<std::uint8_t> out(20 + 8 + reply.size());
  // Version 4 with a 5-word header; bytes 2–3 hold the total length and byte 8 the TTL.
  out[0] = 0x45;
  out[2] = static_cast<std::uint8_t>(out.size() >> 8);
  out[3] = static_cast<std::uint8_t>(out.size());
  out[8] = 64;
  out[9] = IPPROTO_UDP;
  std::memcpy(&out[12], &packet[16], 4);  // from the resolver
  std::memcpy(&out[16], &packet[12], 4);  // to the asker
  // Computed while the checksum field is still zero, as the IPv4 header checksum requires.
  const std::uint16_t sum = checksum(out.data(), 20);
  out[10] = static_cast<std::uint8_t>(sum >> 8);
  out[11] = static_cast<std::uint8_t>(sum);
  out[20] = packet[ip + 2], out[21] = packet[ip + 3];  // source port 53
  out[22] = packet[ip], out[23] = packet[ip + 1];      // back to the asking port
  const std::size_t udpLength = 8 + reply.size();
  out[24] = static_cast<std::uint8_t>(udpLength >> 8);
  out[25] = static_cast<std::uint8_t>(udpLength);  // checksum 0: none, allowed over IPv4
  std::memcpy(&out[28], reply.data(), reply.size());
  return out;
}

// Asks resolved's stub for a name and plays the tunnel's resolver on the TUN until the stub
// answers; empty on success.
std::string lookUpThroughTheTunnel(TunPacketFlow& flow) {
  // Non-blocking, so each recv in the loop returns at once when no reply has come yet, and the
  // loop keeps serving the TUN.
  const int asker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in stub{};
  stub.sin_family = AF_INET;
  stub.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.53", &stub.sin_addr);
  const std::string question = query(0x4242, "tesk-probe.example.com");
  ::sendto(asker, question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&stub),
           sizeof stub);

  // Shared with the read handler, which may outlive this call until the flow closes.
  struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    PacketFlow::Packets packets;
  };
  auto inbox = std::make_shared<Inbox>();
  // Registers one read handler on the flow. The loop arms it again only after it has taken a
  // non-empty batch.
  auto arm = [&flow, inbox] {
    flow.readPackets([inbox](PacketFlow::Packets batch, PacketFlow::Families) {
      std::lock_guard lock(inbox->mutex);
      for (auto& packet : batch) inbox->packets.push_back(std::move(packet));
      inbox->arrived.notify_all();
    });
  };
  arm();
  bool askedTheResolver = false;
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < deadline) {
    PacketFlow::Packets batch;
    {
      std::unique_lock lock(inbox->mutex);
      inbox->arrived.wait_for(lock, 100ms, [&] { return !inbox->packets.empty(); });
      // The swap empties the inbox under the lock, so answers are written to the flow without
      // holding it.
      batch.swap(inbox->packets);
    }
    if (!batch.empty()) arm();
    for (const auto& packet : batch) {
      if (auto answer = answerTo(packet)) {
        askedTheResolver = true;
        flow.writePackets({*answer}, {PacketFlow::familyIPv4});
      }
    }
    char reply[512];
    const ssize_t n = ::recv(asker, reply, sizeof reply, 0);
    if (n > 0) {
      ::close(asker);
      const std::string text(reply, static_cast<std::size_t>(n));
      // A reply that arrives before any query reached the TUN came from somewhere other than the
      // tunnel's resolver.
      if (!askedTheResolver) return "answered without asking the tunnel's resolver";
      if (text.find(std::string("\xCB\x00\x71\x4D", 4)) == std::string::npos) {
        return "the stub's answer lacks the tunnel resolver's address";
      }
      return "";
    }
  }
  ::close(asker);
  return askedTheResolver ? "the stub never answered" : "no query reached the tunnel";
}

TEST(ResolvedTunnelDns, LinkSettingsSetThenRevertedAndALookupReachesTheTunnelsResolver) {
  if (::geteuid() != 0)
    TESK_PREREQUISITE_MISSING() << "needs root for mount and network namespaces";
  if (ResolvedTestDaemon::executable().empty()) {
    TESK_PREREQUISITE_MISSING() << "systemd-resolved is not unpacked; run scripts/setup";
  }
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
    TESK_PREREQUISITE_MISSING() << "needs dbus-daemon";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0)
    TESK_PREREQUISITE_MISSING() << "needs /dev/net/tun (the TUN driver's device)";
  const std::string failure = inChild([]() -> std::string {
    // Loopback must be up for the stub at 127.0.0.53. The veth with a default route gives the
    // namespace an ordinary uplink beside the tunnel.
    if (!run("ip link set lo up") || !run("ip link add eth0 type veth peer name eth1") ||
        !run("ip addr add 192.0.2.2/24 dev eth0") || !run("ip link set eth1 up") ||
        !run("ip link set eth0 up") || !run("ip route add default via 192.0.2.1 dev eth0")) {
      return "network set-up failed";
    }
    ResolvedTestDaemon daemon;
    if (std::string why = daemon.start(); !why.empty()) return why;
    const fs::path folder = "/run/tesk-resolved-test";
    fs::create_directories(folder / "state");
    const fs::path resolvConf = folder / "resolv.conf-link";
    // resolv.conf is a symlink to resolved's stub file; the later is_symlink check shows the
    // tunnel network left it untouched.
    fs::create_symlink("/run/systemd/resolve/stub-resolv.conf", resolvConf);

    auto flow = TunPacketFlow::open();
    auto network = LinuxTunnelNetwork::make(folder / "state", resolvConf);
    network->apply(tesk::testing::fullTunnelPlan(), {flow->deviceName(), flow->interfaceIndex()});
    auto link = daemon.link(flow->interfaceIndex());
    if (!link.known || link.servers != std::vector<std::string>{"10.8.0.1"} ||
        link.domains != std::vector<std::pair<std::string, bool>>{{".", true}} ||
        !link.defaultRoute) {
      return "link settings not as set";
    }
    if (!fs::is_symlink(resolvConf)) return "resolved's resolv.conf was touched";
    if (std::string why = lookUpThroughTheTunnel(*flow); !why.empty()) return why;

    network->remove();
    link = daemon.link(flow->interfaceIndex());
    // After remove, every server and domain must be gone and the default-route flag cleared.
    if (!link.servers.empty() || !link.domains.empty() || link.defaultRoute) {
      return "link settings not reverted";
    }
    flow->close();
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(ResolvConfBindMount, ABindMountedFileIsRewrittenInPlaceAndRestoredByteForByte) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root for a mount namespace";
  const std::string failure = inChild([]() -> std::string {
    // A recursive private remount keeps the tmpfs and the bind mount below from propagating to the
    // host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      return "private /run failed";
    }
    const fs::path folder = "/run/tesk-bind-test";
    fs::create_directories(folder / "state");
    const std::string original = "# bound by the container\nnameserver 192.0.2.54\n";
    std::ofstream(folder / "bound", std::ios::binary) << original;
    // An empty file gives the file bind mount a target.
    std::ofstream(folder / "resolv.conf") << "";
    if (::mount((folder / "bound").c_str(), (folder / "resolv.conf").c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
      return "bind mount failed";
    }
    ResolvConfFile file(folder / "resolv.conf", folder / "state");
    Json::Value record;
    // The callback hands over the record that undo later needs. A non-negative return is a
    // descriptor the test must close.
    const int held = file.install({"10.8.0.1"}, [&](const Json::Value& value) { record = value; });
    if (held >= 0) ::close(held);  // the writer gone
    if (record["method"].asString() != "inPlace") return "not written in place";
    // rfind with position 0 matches only at the start, so this checks that the file begins with
    // our content.
    if (read(folder / "resolv.conf").rfind(ResolvConfFile::contentFor({"10.8.0.1"}), 0) != 0) {
      return "our content not in place";
    }
    file.undo(record);
    // Undo must bring back the bound file's exact bytes through the mount.
    if (read(folder / "resolv.conf") != original) return "original not restored";
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace tesk::platform
