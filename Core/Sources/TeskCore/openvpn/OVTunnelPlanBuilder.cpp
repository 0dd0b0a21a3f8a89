/*
 * Keeps the plan as a jsoncpp object that each builder call edits in place, and serialises it in
 * write. The keys filled are those OVTunnelPlan::decode requires; remoteAddress appears only after
 * setRemoteAddress. Most operations end with going(), so when a stop has been requested an
 * otherwise accepted call still applies its change and then refuses.
 */
#include "TeskCore/openvpn/OVTunnelPlanBuilder.hpp"

#include "TeskSupport/Json.hpp"

namespace tesk {

OVTunnelPlanBuilder::OVTunnelPlanBuilder(std::function<bool()> stopRequested)
    : stopRequested_(std::move(stopRequested)) {
  // Filling the plan here gives write a complete shape even if the engine never calls reset; the
  // result of going() is ignored.
  reset();
}

bool OVTunnelPlanBuilder::reset() {
  // Assigning a fresh object also drops the remote address of any earlier plan.
  plan_ = Json::Value(Json::objectValue);
  plan_["addresses"] = Json::Value(Json::arrayValue);
  plan_["includedRoutes"] = Json::Value(Json::arrayValue);
  plan_["excludedRoutes"] = Json::Value(Json::arrayValue);
  plan_["dnsServers"] = Json::Value(Json::arrayValue);
  plan_["mtu"] = Json::Int64(defaultMTU);
  return going();
}

Json::Value OVTunnelPlanBuilder::entry(const std::string& address, int prefix) {
  Json::Value value(Json::objectValue);
  value["address"] = address;
  value["prefix"] = prefix;
  return value;
}

bool OVTunnelPlanBuilder::setLayer(int layer) {
  return layer == 3;
}

bool OVTunnelPlanBuilder::setRemoteAddress(const std::string& address, bool /*ipv6*/) {
  plan_["remoteAddress"] = address;
  return going();
}

bool OVTunnelPlanBuilder::addAddress(const std::string& address, int prefix,
                                     const std::string& /*gateway*/, bool /*ipv6*/, bool net30) {
  auto& list = plan_["addresses"];
  // The limit is checked before appending, so a 17th address is refused and the list stays at 16.
  if (net30 || list.size() >= maxAddresses) return false;
  list.append(entry(address, prefix));
  return going();
}

bool OVTunnelPlanBuilder::rerouteGateway(bool ipv4, bool ipv6, unsigned /*flags*/) {
  auto& list = plan_["includedRoutes"];
  // Repeated calls keep appending default routes, and addRoute's limit counts them, so they reduce
  // the room left for ordinary routes.
  if (ipv4) list.append(entry("0.0.0.0", 0));
  if (ipv6) list.append(entry("::", 0));
  return going();
}

bool OVTunnelPlanBuilder::addRoute(const std::string& address, int prefix, int /*metric*/,
                                   bool /*ipv6*/) {
  auto& list = plan_["includedRoutes"];
  if (list.size() >= maxRoutes) return false;
  list.append(entry(address, prefix));
  return going();
}

bool OVTunnelPlanBuilder::excludeRoute(const std::string& address, int prefix, int /*metric*/,
                                       bool /*ipv6*/) {
  auto& list = plan_["excludedRoutes"];
  if (list.size() >= maxRoutes) return false;
  list.append(entry(address, prefix));
  return going();
}

bool OVTunnelPlanBuilder::setDNSOptions(const DNSOptions& options) {
  auto& list = plan_["dnsServers"];
  // The list is cleared first, so even a refused call discards the previous resolvers.
  list = Json::Value(Json::arrayValue);
  if (!options.searchDomains.empty()) return false;
  for (const auto& server : options.servers) {
    if (!server.domains.empty() || !server.tlsServerName.empty() ||
        server.dnssec == DNSServer::Security::yes ||
        (server.transport != DNSServer::Transport::unset &&
         server.transport != DNSServer::Transport::plain)) {
      return false;
    }
    for (const auto& address : server.addresses) {
      // The cap counts addresses across all servers; for example, two servers with five addresses
      // each fail at the ninth address.
      if ((address.port != 0 && address.port != 53) || list.size() >= maxResolvers) return false;
      list.append(address.address);
    }
  }
  return going();
}

bool OVTunnelPlanBuilder::setMTU(int mtu) {
  plan_["mtu"] = mtu;
  return going();
}

bool OVTunnelPlanBuilder::setSessionName(const std::string& /*name*/) {
  return going();
}

std::optional<std::string> OVTunnelPlanBuilder::write() const {
  auto text = JsonWriter::write(plan_);
  // The cap matches the 65536 bytes that OVTunnelPlan::decode accepts.
  if (text.size() > maxPlanBytes) return std::nullopt;
  return text;
}

}  // namespace tesk
