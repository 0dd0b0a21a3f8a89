// The privileged steps that install and remove the tunnel service; run as root by the
// service executable's install and uninstall modes.
#pragma once

#include <sys/types.h>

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
  // The service's state folder or the network state's lock cannot be used (a file or a link
  // where the folder belongs): nothing could be judged, and only an administrator mends it.
  static constexpr int unusable = 73;
  // The socket's path is gone while its unit listens, and a tunnel is live: starting the socket
  // unit again, which would make it, would end that tunnel (sysexits' EX_UNAVAILABLE).
  static constexpr int socketUnreachable = 69;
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
    // The user to let in (the one pkexec acted for) and their uid; none when root ran the mode
    // itself.
    std::optional<std::string> user;
    std::optional<uid_t> uid;
    // Receives a line for every step skipped, with the reason, and for a live tunnel the step
    // ended.
    std::function<void(const std::string&)> note;
    // Whether nothing is at the layout's socket path (removed under a listening socket unit).
    // None: not asked.
    std::function<bool()> socketMissing;
    // Undoes what a killed or failed tunnel left installed (the tunnel layer's start-up
    // restore over the layout's state folder); throws when it could not. None: nothing to undo.
    // A ServiceInstallError it throws (a live service holds the state folder, or the state
    // folder or the lock cannot be used: ServiceInstallError::unusable) keeps its status.
    std::function<void()> restore;
  };

  // Under the package (packaged()), whose files dpkg owns, only admits: `shippedExecutable` must
  // be the packaged executable and the packaged units exactly this build's (else untrusted);
  // then the group exists and holds the user (the service finds them in the group database, so
  // the session that asked connects before its next login), the state folder exists and the
  // socket is started. Its enablement is the package's and the admin's. A socket unit that
  // listens without its path (socketMissing) is stopped with the service and started again,
  // unless a tunnel is live (then socketUnreachable).
  // Otherwise (a build not installed from the package) installs `shippedExecutable` (a
  // root-owned file, writable by nobody else, in such a folder) at the fixed path with its
  // manifest (version, SHA-256), writes the units, admits the user as above and enables the
  // socket; a running service is restarted only when the installed executable's digest changed.
  // Every folder it writes into, from the root down, must be root-owned and writable by nobody
  // else. Throws ServiceInstallError.
  static void install(const Environment& environment,
                      const std::filesystem::path& shippedExecutable);

  // Stops the service (saying so through `note` when that ended a live tunnel: the service ran
  // and the device its journal names is there) and undoes what its tunnel left installed. Under
  // the package that is all: the socket goes on listening, and the package's files, the units'
  // enablement and the service's state (every member's saved configurations) stay, so the other
  // members connect as before; should the socket start the service again before the undo took
  // the network state (a member's application that reconnects), the socket and the service stop
  // together for the undo and the socket is started again after it. Otherwise it also stops the
  // socket, disables and removes the units, the executable and its manifest, and removes the
  // service's state (the admission list with it) and its runtime folder. While the tunnel's
  // journal remains (the undo failed, or was refused since a live service holds the state
  // folder: then with the refusal's status), nothing is removed, a socket it stopped is started
  // again and it throws; so it does, with the reason alone, when the undo could not begin (its
  // state folder or lock cannot be used: ServiceInstallError::unusable). False when nothing was
  // installed or, under the package, never activated (nothing is done). Throws
  // ServiceInstallError.
  static bool uninstall(const Environment& environment);

  // Whether the package installed the executable and the units (in the packaged unit folder).
  static bool packaged(const ServiceInstallLayout& layout);
  // Whether anything of the service is installed under the layout (under the package: whether
  // it was activated, so its state or runtime folder exists).
  static bool anythingInstalled(const ServiceInstallLayout& layout);
  // True when systemd runs as PID 1 on this machine.
  static bool systemdIsRunning();
  // Exit statuses of the modes.
  static constexpr int notInstalledStatus = 4;
};

}  // namespace tesk::platform
