/*
 * Sets up and tears down two network namespaces, named after the process id and joined by a veth
 * pair, by running ip, sysctl and nft through the shell. The constructor first deletes leftovers
 * with the same names, then runs its set-up steps in order, stops at the first one that fails and
 * records it in failure_. The outside namespace gets an nftables table whose counter counts
 * packets on out0 other than the server's TCP port and neighbour discovery; leakedPackets reads
 * that counter back from nft's text. inNamespace and socketIn enter a namespace on a fresh thread,
 * so the caller's own thread never changes namespace.
 */
#include "Testing/TunnelTestNamespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

namespace tesk::testing {

namespace {

// The counting table of the outside. Prerouting sees every packet before the routing decision
// drops it (forwarding is off).
std::string counterScript() {
  // Packets from other interfaces, TCP to the server's addresses and port, and the listed ICMPv6
  // types return early; anything reaching the last rule is counted. The script is piped inside
  // single quotes, so it must contain none.
  return std::string(
             "table inet teskcount {\n"
             " chain pre {\n"
             "  type filter hook prerouting priority -300; policy accept;\n"
             "  iifname != \"out0\" return\n"
             "  ip daddr ") +
         TunnelTestNamespaces::serverIPv4 + " tcp dport " +
         std::to_string(TunnelTestNamespaces::serverPort) +
         " return\n"
         "  ip6 daddr " +
         TunnelTestNamespaces::serverIPv6 + " tcp dport " +
         std::to_string(TunnelTestNamespaces::serverPort) +
         " return\n"
         "  icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
         "nd-neighbor-advert, mld-listener-report, mld2-listener-report } return\n"
         "  counter name leaked\n"
         " }\n"
         " counter leaked {}\n"
         "}\n";
}

}  // namespace

TunnelTestNamespaces::TunnelTestNamespaces()
    : inside_("tesk-in-" + std::to_string(::getpid())),
      outside_("tesk-out-" + std::to_string(::getpid())) {
  // These clear namespaces left behind by an earlier process with the same pid. Their failure is
  // ignored, as the names usually do not exist.
  run("ip netns del " + inside_);
  run("ip netns del " + outside_);
  // The order matters: both namespaces exist before the veth is made with its peer moved outside,
  // and each link is up with an address before routes are added through it.
  const std::vector<std::string> steps{
      "ip netns add " + inside_,
      "ip netns add " + outside_,
      "ip -n " + inside_ + " link add eth0 type veth peer name out0 netns " + outside_,
      // Link-local addresses without duplicate detection: stable from the first dump on.
      "ip netns exec " + inside_ + " sysctl -qw net.ipv6.conf.eth0.accept_dad=0",
      "ip netns exec " + outside_ + " sysctl -qw net.ipv6.conf.out0.accept_dad=0",
      "ip -n " + inside_ + " link set lo up",
      "ip -n " + outside_ + " link set lo up",
      "ip netns exec " + outside_ + " sysctl -qw net.ipv4.ip_forward=0",
      "ip -n " + outside_ + " addr add 192.0.2.1/24 dev out0",
      "ip -n " + outside_ + " addr add 2001:db8:1::1/64 dev out0 nodad",
      "ip -n " + outside_ + " addr add " + serverIPv4 + "/32 dev lo",
      "ip -n " + outside_ + " addr add " + serverIPv6 + "/128 dev lo",
      "ip -n " + outside_ + " link set out0 up",
      "ip -n " + outside_ + " route add 2001:db8::/32 via 2001:db8:1::2 dev out0",
      "ip -n " + outside_ + " route add 0.0.0.0/0 via 192.0.2.2 dev out0",
      "ip -n " + inside_ + " addr add 192.0.2.2/24 dev eth0",
      "ip -n " + inside_ + " addr add 2001:db8:1::2/64 dev eth0 nodad",
      "ip -n " + inside_ + " link set eth0 up",
      "ip -n " + inside_ + " route add default via 192.0.2.1 dev eth0",
      "ip -n " + inside_ + " -6 route add default via 2001:db8:1::1 dev eth0",
      "echo '" + counterScript() + "' | ip netns exec " + outside_ + " nft -f -",
  };
  // Set-up stops at the first failing step. The destructor still deletes whichever namespaces were
  // made.
  for (const std::string& step : steps) {
    if (!run(step)) {
      failure_ = "set-up failed: " + step;
      return;
    }
  }
}

TunnelTestNamespaces::~TunnelTestNamespaces() {
  run("ip netns del " + inside_);
  run("ip netns del " + outside_);
}

bool TunnelTestNamespaces::run(const std::string& command) {
  // The subshell makes the redirection cover a whole pipeline, such as the echo | nft step.
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

std::string TunnelTestNamespaces::output(const std::string& command) {
  std::string text;
  // stderr is merged into the captured text. If popen fails, the result is empty.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

bool TunnelTestNamespaces::insideIp(const std::string& args) const {
  return run("ip -n " + inside_ + " " + args);
}

bool TunnelTestNamespaces::outsideIp(const std::string& args) const {
  return run("ip -n " + outside_ + " " + args);
}

std::string TunnelTestNamespaces::inNamespace(const std::string& name,
                                              const std::function<std::string()>& body) {
  std::string result;
  // setns changes only the calling thread's namespace, hence a separate thread. result is read
  // only after join.
  std::thread worker([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      result = "cannot enter " + name;
      return;
    }
    ::close(fd);
    try {
      result = body();
    } catch (const std::exception& error) {
      // Exceptions derived from std::exception come back as text rather than escaping the thread.
      result = std::string("exception: ") + error.what();
    }
  });
  worker.join();
  return result;
}

int TunnelTestNamespaces::socketIn(const std::string& name, int domain, int type) {
  int fd = -1;
  // A socket stays in the namespace where it was made. If the namespace cannot be entered, fd
  // stays -1.
  inNamespace(name, [&] {
    fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
    return std::string();
  });
  return fd;
}

long TunnelTestNamespaces::leakedPackets() const {
  const std::string text =
      output("ip netns exec " + outside_ + " nft list counter inet teskcount leaked");
  std::smatch match;
  // Returns -1 when no "packets N" appears, e.g. if the table is missing. "packets 3 bytes 180"
  // gives 3.
  if (!std::regex_search(text, match, std::regex("packets ([0-9]+)"))) return -1;
  return std::stol(match[1]);
}

void TunnelTestNamespaces::resetLeakCounter() const {
  run("ip netns exec " + outside_ + " nft reset counter inet teskcount leaked");
}

std::string TunnelTestNamespaces::dump() const {
  std::string text;
  for (const char* command :
       {"ip -n %s addr", "ip -n %s route show table all", "ip -n %s -6 route show table all",
        "ip -n %s rule", "ip -n %s -6 rule", "ip netns exec %s nft list ruleset"}) {
    std::string line(command);
    // Each template holds exactly one %s, replaced by the inside namespace's name.
    line.replace(line.find("%s"), 2, inside_);
    text += "$ " + line + "\n";
    // iproute2 prints this when a namespace elsewhere on the machine (another test's) comes or
    // goes while it names a link's peer; it says nothing about the state dumped here.
    static const std::string kPeerRace = "Error: Peer netns reference is invalid.\n";
    std::string dumped = output(line);
    // Removes every occurrence, not just the first.
    for (auto at = dumped.find(kPeerRace); at != std::string::npos; at = dumped.find(kPeerRace))
      dumped.erase(at, kPeerRace.size());
    text += dumped;
  }
  return text;
}

}  // namespace tesk::testing
