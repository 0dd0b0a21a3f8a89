// What the leak blocking lets through while a tunnel is up, as one nftables table of our own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TeskPlatform/tunnel/TunnelNetworkSettings.hpp"

namespace tesk::platform {

// A plain value. The table (family inet, named `tableName`) hooks output, input and forward
// with policy drop and accepts only: loopback; the TUN by interface index; TCP to and from the
// server's address and port; the excluded prefixes; link upkeep (DHCPv4 requests to the
// limited broadcast and DHCPv6 ones to ff02::1:2, out of Ethernet-type links, their answers,
// IPv6 neighbour and router discovery). Forwarding goes into the TUN, and out of it only for
// established or related flows. Locally sent packets that match nothing get a reject (a TCP
// reset, else ICMP administratively prohibited) so programs fail fast instead of hanging.
// Local subnets are not let through: while the tunnel is up the LAN is out of reach. On a
// host without IPv6 (`ipv6` false) the IPv6 parts are left out: there is nothing to leak.
struct LeakBlockingPolicy {
  static constexpr const char* tableName = "teskvpn";
  // The table's comment: the mark by which the service knows a table of this name for its own.
  // A table of the name without it is another program's, and is never changed or deleted.
  static constexpr const char* tableMark = "brenn.teskvpn leak blocking";

  int tunnelIndex = 0;
  IPPrefix server;  // the server address as a host prefix (/32 or /128)
  std::uint16_t serverPort = 0;
  std::vector<IPPrefix> excluded;  // canonical texts, masked to their prefix
  bool linkUpkeep = true;
  bool ipv6 = true;  // the host has IPv6

  // From checked settings: canonical texts, prefixes masked. Throws TunnelNetworkError (step
  // `settings`, EINVAL) for a text that is no address.
  static LeakBlockingPolicy make(const TunnelNetworkSettings& settings, int tunnelIndex);

  // The nftables script that fills our table, once the table itself has been made with our mark
  // in the same transaction (the packet filter does that; the kernel applies it all or not at
  // all). Only canonical address texts and numbers reach it.
  std::string script() const;

  friend bool operator==(const LeakBlockingPolicy&, const LeakBlockingPolicy&) = default;
};

}  // namespace tesk::platform
