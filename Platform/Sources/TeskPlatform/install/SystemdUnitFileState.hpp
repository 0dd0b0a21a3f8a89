// Asks systemd, without privilege, how a unit's files set it up.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace tesk::platform {

// systemctl did not answer within its limit (it was killed): systemd does not respond.
class UnitFileStateTimeout : public std::runtime_error {
 public:
  UnitFileStateTimeout() : std::runtime_error("systemctl is-enabled gave no answer in time") {}
};

// How long systemctl may take to answer.
inline constexpr std::chrono::milliseconds unitFileStateLimit{5000};

// What `systemctl is-enabled UNIT` answers ("enabled", "disabled", "static", "masked",
// "masked-runtime", ...), or "" when it has no answer (no such unit, no systemctl). Throws
// UnitFileStateTimeout when `systemctl` (the program run, tests give a stand-in) is still running
// after `limit`. Blocks the calling thread while systemctl runs.
std::string systemdUnitFileState(const std::string& unit,
                                 const std::string& systemctl = "/usr/bin/systemctl",
                                 std::chrono::milliseconds limit = unitFileStateLimit);

// Whether that state is an administrator's mask, for good or until the next boot.
bool unitFileStateMasked(const std::string& state);

}  // namespace tesk::platform
