// Waiting for a VPN connection's status to change, by the service's reports instead of polling.
#pragma once

#include <memory>
#include <optional>

#include "TeskPlatform/vpn/VPNConnection.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/LatestValueStream.hpp"

namespace tesk::platform {

// Returns once `connection` (if any) reports that its status may have changed, after
// `limitSeconds` on `clock` (none: no limit), or when its owner yields to or finishes `wake`,
// whichever comes first. Run on the connection's executor right after reading the status it
// waits to see change: nothing can slip in between. Never throws; a cancelled caller returns at
// once and checks for cancellation itself.
Async<void> waitForStatusChange(std::shared_ptr<VPNConnection> connection, Clock& clock,
                                std::optional<double> limitSeconds,
                                LatestValueStream<bool> wake = {});

}  // namespace tesk::platform
