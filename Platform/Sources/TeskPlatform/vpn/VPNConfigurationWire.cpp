/*
 * Translates between the application's VPNConfiguration and the tunnel service's
 * TunnelConfiguration by copying each field across, and supplies the error for a configuration the
 * service does not know. The identifier lives only on the wire side, so a round trip through both
 * functions drops it and callers keep it themselves.
 */
#include "TeskPlatform/vpn/VPNConfigurationWire.hpp"

#include <utility>

namespace tesk::platform {

// The id is taken by value and moved in; isEnabled and isOnDemandEnabled map to the wire's enabled
// and onDemandEnabled.
TunnelConfiguration toTunnelConfiguration(const VPNConfiguration& c, std::string id) {
  TunnelConfiguration wire;
  wire.id = std::move(id);
  wire.providerBundleIdentifier = c.providerBundleIdentifier;
  wire.serverAddress = c.serverAddress;
  wire.providerConfiguration = c.providerConfiguration;
  wire.includeAllNetworks = c.includeAllNetworks;
  wire.excludeLocalNetworks = c.excludeLocalNetworks;
  wire.enforceRoutes = c.enforceRoutes;
  wire.localizedDescription = c.localizedDescription;
  wire.enabled = c.isEnabled;
  wire.onDemandEnabled = c.isOnDemandEnabled;
  return wire;
}

VPNConfiguration fromTunnelConfiguration(const TunnelConfiguration& wire) {
  VPNConfiguration c;
  c.providerBundleIdentifier = wire.providerBundleIdentifier;
  c.serverAddress = wire.serverAddress;
  c.providerConfiguration = wire.providerConfiguration;
  c.includeAllNetworks = wire.includeAllNetworks;
  c.excludeLocalNetworks = wire.excludeLocalNetworks;
  c.enforceRoutes = wire.enforceRoutes;
  c.localizedDescription = wire.localizedDescription;
  c.isEnabled = wire.enabled;
  c.isOnDemandEnabled = wire.onDemandEnabled;
  return c;
}

// Built anew on each call from a fixed domain and code.
PlatformError invalidConfigurationError() {
  return PlatformError("NEVPNErrorDomain", 1);
}

}  // namespace tesk::platform
