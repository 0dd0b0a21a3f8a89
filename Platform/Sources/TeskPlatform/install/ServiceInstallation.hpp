// The privileged steps that install and remove the tunnel service; run as root by the
// service executable's install and uninstall modes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "TeskPlatform/install/ServiceInstallLayout.hpp"
#include "TeskPlatform/install/SystemCommand.hpp"

namespace tesk::platform {

// Why an installation step was refused or failed. `exitStatus` is what the mode exits with.
class ServiceInstallError : public std::runtime_error {
 public:
  static constexpr int untrusted = 9;  // a file or folder that others could have changed
  static constexpr int failed = 1;     // any other failure
  ServiceInstallError(int exitStatus, const std::string& what)
      : std::runtime_error(what), exitStatus_(exitStatus) {}
  int exitStatus() const noexcept { return exitStatus_; }

 private:
  int exitStatus_;
};

struct ServiceInstallation {
  struct Environment {
    ServiceInstallLayout layout;
    // Runs groupadd, usermod and systemctl (absolute paths).
    SystemCommand run = runSystemCommand;
    // True when systemd runs as PID 1; without it units are written but not enabled.
    bool systemdRunning = false;
    // The user to let in (the one pkexec acted for); none when root ran the mode itself.
    std::optional<std::string> user;
    // Receives a line for every step skipped, with the reason.
    std::function<void(const std::string&)> note;
    // Undoes what a killed or failed tunnel left installed (the tunnel layer's start-up
    // restore over the layout's state folder); throws when it could not. None: nothing to undo.
    std::function<void()> restore;
  };

  // Installs `shippedExecutable` (a root-owned file, writable by nobody else, in such a
  // folder) at the fixed path with its manifest (version, SHA-256), writes the units, makes sure
  // the group exists and holds the user, and enables the socket; a running service is
  // restarted only when the installed executable's digest changed. Every folder it writes into,
  // from the root down, must be root-owned and writable by nobody else. Throws
  // ServiceInstallError.
  static void install(const Environment& environment,
                      const std::filesystem::path& shippedExecutable);

  // Stops the service, undoes what its tunnel left installed, then disables and removes the
  // units, the executable, its manifest, the service's state and its runtime folder. While the
  // tunnel's journal remains (the undo failed), nothing is removed, the socket is started again
  // and it throws. False when nothing was installed (nothing is done). Throws
  // ServiceInstallError.
  static bool uninstall(const Environment& environment);

  // Whether anything of the service is installed under the layout.
  static bool anythingInstalled(const ServiceInstallLayout& layout);
  // True when systemd runs as PID 1 on this machine.
  static bool systemdIsRunning();
  // Exit statuses of the modes.
  static constexpr int notInstalledStatus = 4;
};

}  // namespace tesk::platform
