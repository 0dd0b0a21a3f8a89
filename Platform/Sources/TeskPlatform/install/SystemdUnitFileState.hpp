// Asks systemd, without privilege, how a unit's files set it up.
#pragma once

#include <string>

namespace tesk::platform {

// What `systemctl is-enabled UNIT` answers ("enabled", "disabled", "static", "masked",
// "masked-runtime", ...), or "" when it has no answer (no such unit, no systemctl). Blocks the
// calling thread while systemctl runs.
std::string systemdUnitFileState(const std::string& unit);

// Whether that state is an administrator's mask, for good or until the next boot.
bool unitFileStateMasked(const std::string& state);

}  // namespace tesk::platform
