// Two network namespaces joined by a veth pair: the machine under test and the "outside".
#pragma once

#include <functional>
#include <string>

namespace tesk::testing {

// "inside" (the machine: eth0 192.0.2.2/24 and 2001:db8:1::2/64, default routes of both
// families via the outside end) and "outside" (out0 192.0.2.1/24 and 2001:db8:1::1/64; the
// VPN server 198.51.100.7 and 2001:db8:ff::7 on its loopback; forwarding off, so a packet for
// any other address ends at out0). Names carry the process id. Needs root and iproute2; the
// destructor deletes both namespaces.
//
// The outside counts every packet arriving at out0 except TCP to or from the server's port and
// IPv6 neighbour discovery (and the listener reports it relies on): leakedPackets().
class TunnelTestNamespaces {
 public:
  static constexpr const char* serverIPv4 = "198.51.100.7";
  static constexpr const char* serverIPv6 = "2001:db8:ff::7";
  static constexpr int serverPort = 443;

  TunnelTestNamespaces();
  ~TunnelTestNamespaces();
  TunnelTestNamespaces(const TunnelTestNamespaces&) = delete;
  TunnelTestNamespaces& operator=(const TunnelTestNamespaces&) = delete;

  // Empty when set up; else why not (then nothing else works).
  const std::string& failure() const { return failure_; }
  const std::string& inside() const { return inside_; }
  const std::string& outside() const { return outside_; }

  // Runs a shell command; true on exit status 0. Output is discarded.
  static bool run(const std::string& command);
  // Runs a shell command and returns its standard output.
  static std::string output(const std::string& command);
  bool insideIp(const std::string& args) const;
  bool outsideIp(const std::string& args) const;

  // Runs `body` on a thread that has entered `name` (its sockets and netlink calls, and the
  // child processes it starts, are in that namespace). Returns what `body` returned, or why the
  // namespace could not be entered.
  static std::string inNamespace(const std::string& name, const std::function<std::string()>& body);

  // A socket made in namespace `name` (it stays there whichever thread uses it); -1 on failure.
  static int socketIn(const std::string& name, int domain, int type);

  // The outside's counter of leaked packets, and its reset.
  long leakedPackets() const;
  void resetLeakCounter() const;

  // The inside's network state as text: ip addr, ip route / ip -6 route of all tables, ip rule
  // and ip -6 rule, nft list ruleset.
  std::string dump() const;

 private:
  std::string inside_;
  std::string outside_;
  std::string failure_;
};

}  // namespace tesk::testing
