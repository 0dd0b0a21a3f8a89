/*
 * Reads the plan JSON back into typed fields. Each require accessor throws JsonError on a missing
 * key or a wrong type, and nothing here catches it, so one bad member fails the whole decode.
 */
#include "TeskCore/openvpn/OVTunnelPlan.hpp"

#include <ostream>

#include "TeskSupport/Json.hpp"

namespace tesk {

namespace {

// The establish step passes at most 65536 bytes; the plan nests object > array > entry.
constexpr JsonLimits planLimits{65536, 4};

std::vector<OVTunnelAddress> entries(const JsonObject& plan, std::string_view key) {
  std::vector<OVTunnelAddress> out;
  for (const auto& entry : plan.requireArray(key).objects()) {
    out.push_back({entry.requireString("address"), entry.requireInt64("prefix")});
  }
  return out;
}

}  // namespace

OVTunnelPlan OVTunnelPlan::decode(std::string_view json) {
  const auto object = JsonReader(planLimits).parseObject(json);
  OVTunnelPlan plan;
  plan.remoteAddress = object.requireString("remoteAddress");
  plan.addresses = entries(object, "addresses");
  plan.includedRoutes = entries(object, "includedRoutes");
  plan.excludedRoutes = entries(object, "excludedRoutes");
  plan.dnsServers = object.requireStrings("dnsServers");
  plan.mtu = object.requireInt64("mtu");
  return plan;
}

std::ostream& operator<<(std::ostream& os, const OVTunnelAddress& entry) {
  return os << entry.address << '/' << entry.prefix;
}

}  // namespace tesk
