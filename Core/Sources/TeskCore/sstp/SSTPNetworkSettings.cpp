/*
 * Checks every address in the IPCP result and the server address, then fills a tunnel settings
 * value from them.
 */
#include "TeskCore/sstp/SSTPNetworkSettings.hpp"

#include <string>

#include "TeskCore/sstp/SSTPIPv4.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {

AppleTunnelSettings SSTPNetworkSettings::make(const SSTPIPCP::Configuration& configuration,
                                              std::string_view serverIPv4, int mtu) {
  const auto address = SSTPIPv4::address(configuration.address);
  const auto server = SSTPIPv4::address(serverIPv4);
  (void)SSTPIPv4::address(configuration.peerAddress);
  if (address == server) throw SSTPPPPError(SSTPPPPError::malformed);
  if (configuration.dns.empty() || configuration.dns.size() > 2 || mtu < 576 || mtu > 1500)
    throw SSTPPPPError(SSTPPPPError::malformed);
  for (const auto& dns : configuration.dns) (void)SSTPIPv4::address(dns);

  AppleTunnelSettings settings;
  settings.tunnelRemoteAddress = std::string(serverIPv4);
  settings.mtu = mtu;
  settings.ipv4 = AppleTunnelSettings::IPv4Settings{
      {configuration.address},
      {"255.255.255.255"},
      {{"0.0.0.0", "0.0.0.0"}},
      {{std::string(serverIPv4), "255.255.255.255"}},
  };
  settings.ipv6 = AppleTunnelSettings::IPv6Settings{{"fd00:a7c2:1::1"}, {128}, {{"::", 0}}, {}};
  settings.dns.servers = configuration.dns;
  settings.dns.matchDomains = {""};
  return settings;
}

}  // namespace tesk
