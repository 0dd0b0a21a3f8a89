// The system's VPN connection status as the application sees it.
#pragma once

#include <iosfwd>

namespace tesk {

// Cases in the order of the system's raw status values 0 to 5; `invalid` also stands for a
// value the application does not know and for having no configuration.
enum class OVSystemStatus {
  invalid,
  disconnected,
  connecting,
  connected,
  reasserting,
  disconnecting
};

// The case for a raw status value; anything outside 0...5 is `invalid`.
OVSystemStatus ovSystemStatusFromRaw(long long raw) noexcept;
const char* name(OVSystemStatus status) noexcept;
std::ostream& operator<<(std::ostream& os, OVSystemStatus status);

}  // namespace tesk
