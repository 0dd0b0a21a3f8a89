// One saved VPN configuration as the tunnel service keeps it for the application.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tesk::platform {

// Every property the application writes. The service stores it whole and hands it back on
// load; it interprets only the provider identifier and the two network flags.
struct VPNConfiguration {
  // The tunnel provider the configuration belongs to; the application owns those whose
  // identifier is its own provider's.
  std::string providerBundleIdentifier;
  std::string serverAddress;
  // Integer settings handed to the provider, e.g. {"schemaVersion": 1}.
  std::map<std::string, std::int64_t> providerConfiguration;
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
  bool enforceRoutes = false;
  std::string localizedDescription;
  bool isEnabled = false;
  bool isOnDemandEnabled = false;

  friend bool operator==(const VPNConfiguration&, const VPNConfiguration&) = default;
};

}  // namespace tesk::platform
