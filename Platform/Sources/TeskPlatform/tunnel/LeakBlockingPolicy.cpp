#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"

#include <errno.h>

#include <sstream>

#include "TeskPlatform/tunnel/IPAddress.hpp"
#include "TeskPlatform/tunnel/TunnelNetworkError.hpp"

namespace tesk::platform {

namespace {

IPAddress parsed(const std::string& text) {
  auto address = IPAddress::parse(text);
  if (!address) throw TunnelNetworkError(TunnelNetworkStep::settings, EINVAL);
  return *address;
}

bool isIPv4(const IPPrefix& prefix) {
  return prefix.address.find(':') == std::string::npos;
}

// "ip" or "ip6": the nftables payload keyword of a prefix's family.
const char* keyword(const IPPrefix& prefix) {
  return isIPv4(prefix) ? "ip" : "ip6";
}

std::string set(const std::vector<IPPrefix>& prefixes, bool ipv4) {
  std::string out;
  for (const IPPrefix& prefix : prefixes) {
    if (isIPv4(prefix) != ipv4) continue;
    if (!out.empty()) out += ", ";
    out += prefix.address + "/" + std::to_string(prefix.prefixLength);
  }
  return out;
}

// IPv6 neighbour and router discovery, and the listener reports neighbour discovery needs.
constexpr const char* kDiscovery =
    "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
    "nd-neighbor-advert, nd-redirect, mld-listener-report, mld2-listener-report } accept";

}  // namespace

LeakBlockingPolicy LeakBlockingPolicy::make(const TunnelNetworkSettings& settings,
                                            int tunnelIndex) {
  LeakBlockingPolicy policy;
  policy.tunnelIndex = tunnelIndex;
  const IPAddress server = parsed(settings.serverAddress);
  policy.server = {server.text(), server.maxPrefix()};
  policy.serverPort = settings.serverPort;
  for (const IPPrefix& route : settings.excludedRoutes) {
    const IPAddress address = parsed(route.address);
    if (route.prefixLength < 0 || route.prefixLength > address.maxPrefix()) {
      throw TunnelNetworkError(TunnelNetworkStep::settings, EINVAL);
    }
    policy.excluded.push_back({address.masked(route.prefixLength).text(), route.prefixLength});
  }
  return policy;
}

std::string LeakBlockingPolicy::script() const {
  const std::string tun = std::to_string(tunnelIndex);
  const std::string port = std::to_string(serverPort);
  const std::string excluded4 = set(excluded, true);
  const std::string excluded6 = set(excluded, false);
  const char* family = keyword(server);
  std::ostringstream out;
  out << "table inet " << tableName << " {\n";

  out << " chain output {\n"
      << "  type filter hook output priority 0; policy drop;\n"
      << "  oif \"lo\" accept\n"
      << "  meta oif " << tun << " accept\n"
      << "  " << family << " daddr " << server.address << " tcp dport " << port << " accept\n";
  if (!excluded4.empty()) out << "  ip daddr { " << excluded4 << " } accept\n";
  if (!excluded6.empty() && ipv6) out << "  ip6 daddr { " << excluded6 << " } accept\n";
  if (linkUpkeep) {
    // Lease requests only to where a DHCP server listens on the link itself: the limited
    // broadcast and the all-DHCP-agents group, out of an Ethernet-type (wired or Wi-Fi) link.
    // A renewal sent to the server's own address waits for the rebinding broadcast instead.
    out << "  meta oiftype ether ip daddr 255.255.255.255 udp sport 68 udp dport 67 accept\n";
    if (ipv6) {
      out << "  meta oiftype ether ip6 daddr ff02::1:2 udp sport 546 udp dport 547 accept\n"
          << "  " << kDiscovery << "\n";
    }
  }
  out << "  meta l4proto tcp reject with tcp reset\n"
      << "  reject with icmpx type admin-prohibited\n"
      << " }\n";

  out << " chain input {\n"
      << "  type filter hook input priority 0; policy drop;\n"
      << "  iif \"lo\" accept\n"
      << "  meta iif " << tun << " accept\n"
      << "  " << family << " saddr " << server.address << " tcp sport " << port << " accept\n";
  if (!excluded4.empty()) out << "  ip saddr { " << excluded4 << " } accept\n";
  if (!excluded6.empty() && ipv6) out << "  ip6 saddr { " << excluded6 << " } accept\n";
  if (linkUpkeep) {
    out << "  udp sport 67 udp dport 68 accept\n";
    if (ipv6) {
      out << "  udp sport 547 udp dport 546 accept\n"
          << "  " << kDiscovery << "\n";
    }
  }
  out << " }\n";

  out << " chain forward {\n"
      << "  type filter hook forward priority 0; policy drop;\n"
      // Forwarded into the tunnel (programs in containers or VMs sharing it), and back only for
      // flows those started: the tunnel's far side opens nothing toward the LAN.
      << "  meta oif " << tun << " accept\n"
      << "  meta iif " << tun << " ct state established,related accept\n"
      << " }\n"
      << "}\n";
  return out.str();
}

}  // namespace tesk::platform
