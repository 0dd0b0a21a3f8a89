/*
 * Validates a tunnel plan and turns it into network settings split by address family. make first
 * runs every check through require and familyOrRefuse, each of which throws
 * OVFailure(invalidMaterial), and builds the record only after all of them pass, so a failure
 * never yields partial settings. Addresses are split into IPv4 and IPv6 lists. IPv4 prefixes
 * become dotted masks through mask, while IPv6 keeps its prefix lengths, and each route is sorted
 * into the family of its destination.
 */
#include "TeskCore/openvpn/AppleTunnelSettings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <set>
#include <unordered_set>

#include "TeskCore/openvpn/OVFailure.hpp"

namespace tesk {

namespace {

// The tunnel's own family numbers, as returned by family; this code compares them only with each
// other, never with the socket API's AF_ constants.
constexpr std::int32_t familyIPv4 = 2;
constexpr std::int32_t familyIPv6 = 30;

[[noreturn]] void refuse() {
  throw OVFailure(OVFailure::Kind::invalidMaterial);
}

void require(bool condition) {
  if (!condition) refuse();
}

std::int32_t familyOrRefuse(std::string_view address) {
  const auto family = AppleTunnelSettings::family(address);
  if (!family) refuse();
  return *family;
}

void checkEntry(const OVTunnelAddress& entry) {
  const auto family = familyOrRefuse(entry.address);
  // For example, an IPv6 entry with prefix 64 passes, while one with prefix 129 or -1 is refused.
  const std::int64_t limit = family == familyIPv4 ? 32 : 128;
  require(entry.prefix >= 0 && entry.prefix <= limit);
}

}  // namespace

std::optional<std::int32_t> AppleTunnelSettings::family(std::string_view address) {
  // inet_pton needs a terminated string; an embedded zero byte must not shorten the text.
  const std::string text(address);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return familyIPv4;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return familyIPv6;
  return std::nullopt;
}

std::string AppleTunnelSettings::mask(std::int64_t prefix) {
  const std::uint32_t bits =
      prefix <= 0 ? 0u : (prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1u));
  return std::to_string(bits >> 24) + "." + std::to_string((bits >> 16) & 0xFF) + "." +
         std::to_string((bits >> 8) & 0xFF) + "." + std::to_string(bits & 0xFF);
}

AppleTunnelSettings AppleTunnelSettings::make(const OVTunnelPlan& plan) {
  familyOrRefuse(plan.remoteAddress);
  require(plan.mtu >= 576 && plan.mtu <= 9000);
  require(!plan.addresses.empty() && plan.addresses.size() <= 16);
  require(!plan.includedRoutes.empty() && plan.includedRoutes.size() <= 256);
  require(plan.excludedRoutes.size() <= 256);
  require(!plan.dnsServers.empty() && plan.dnsServers.size() <= 8);
  for (const auto& server : plan.dnsServers) familyOrRefuse(server);
  for (const auto& entry : plan.addresses) checkEntry(entry);
  for (const auto& entry : plan.includedRoutes) checkEntry(entry);
  for (const auto& entry : plan.excludedRoutes) checkEntry(entry);

  std::unordered_set<std::string> seen;
  // Only exact texts are compared, so two spellings of one IPv6 address such as "::1" and "0::1"
  // both pass.
  for (const auto& entry : plan.addresses) require(seen.insert(entry.address).second);

  std::vector<OVTunnelAddress> v4;
  std::vector<OVTunnelAddress> v6;
  std::set<std::int32_t> families;
  for (const auto& entry : plan.addresses) {
    const auto family = familyOrRefuse(entry.address);
    families.insert(family);
    (family == familyIPv4 ? v4 : v6).push_back(entry);
  }
  // For example, a plan with only IPv4 addresses and an IPv6 resolver or route is refused here.
  for (const auto& server : plan.dnsServers) require(families.contains(familyOrRefuse(server)));
  for (const auto* routes : {&plan.includedRoutes, &plan.excludedRoutes}) {
    for (const auto& route : *routes) require(families.contains(familyOrRefuse(route.address)));
  }
  // With any IPv6 address the lower MTU bound rises from 576 to 1280.
  if (!v6.empty()) require(plan.mtu >= 1280);

  AppleTunnelSettings settings;
  settings.tunnelRemoteAddress = plan.remoteAddress;
  settings.mtu = plan.mtu;
  if (!v4.empty()) {
    IPv4Settings ipv4;
    for (const auto& entry : v4) {
      ipv4.addresses.push_back(entry.address);
      ipv4.subnetMasks.push_back(mask(entry.prefix));
    }
    for (const auto& route : plan.includedRoutes) {
      // family is dereferenced without a check because every route address already passed
      // familyOrRefuse above.
      if (*family(route.address) == familyIPv4)
        ipv4.includedRoutes.push_back({route.address, mask(route.prefix)});
    }
    for (const auto& route : plan.excludedRoutes) {
      if (*family(route.address) == familyIPv4)
        ipv4.excludedRoutes.push_back({route.address, mask(route.prefix)});
    }
    settings.ipv4 = std::move(ipv4);
  }
  if (!v6.empty()) {
    IPv6Settings ipv6;
    for (const auto& entry : v6) {
      ipv6.addresses.push_back(entry.address);
      ipv6.prefixLengths.push_back(entry.prefix);
    }
    for (const auto& route : plan.includedRoutes) {
      if (*family(route.address) == familyIPv6)
        ipv6.includedRoutes.push_back({route.address, route.prefix});
    }
    for (const auto& route : plan.excludedRoutes) {
      if (*family(route.address) == familyIPv6)
        ipv6.excludedRoutes.push_back({route.address, route.prefix});
    }
    settings.ipv6 = std::move(ipv6);
  }
  // Resolvers are copied in their given order, and the DNS part keeps its default match domains.
  settings.dns.servers = plan.dnsServers;
  return settings;
}

}  // namespace tesk
