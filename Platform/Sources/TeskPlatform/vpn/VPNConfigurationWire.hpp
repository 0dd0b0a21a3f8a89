// A VPN configuration in the tunnel service's wire form and back, and the error the service's
// clients report for a configuration it does not know.
#pragma once

#include <string>

#include "TeskPlatform/service/TunnelServiceMessages.hpp"
#include "TeskPlatform/vpn/VPNConfiguration.hpp"
#include "TeskSupport/PlatformError.hpp"

namespace tesk::platform {

// `configuration` as the service stores it under `id`.
TunnelConfiguration toTunnelConfiguration(const VPNConfiguration& configuration, std::string id);

// The configuration the service handed back, without its identifier.
VPNConfiguration fromTunnelConfiguration(const TunnelConfiguration& wire);

// What a refused request about an unknown or unsaved configuration reports.
PlatformError invalidConfigurationError();

}  // namespace tesk::platform
