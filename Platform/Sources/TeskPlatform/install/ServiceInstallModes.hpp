// The tunnel service executable's "install" and "uninstall" modes.
#pragma once

#include <string>
#include <vector>

namespace tesk::platform {

// Both take no arguments (any argument is refused with status 2) and must run as root (else
// status 13). `install` lets in the user pkexec acted for (PKEXEC_UID): under the package it
// only admits them and starts the socket; otherwise it first copies the running executable
// (/proc/self/exe, which must be a root-owned file in a root-owned folder) to its fixed path
// with the units. Status 0, 9 for untrusted files, 1 otherwise. `uninstall` ends the live
// tunnels (saying so) and undoes what a tunnel left installed; under the package that is all (the
// service stays as the package set it, its socket listening), otherwise it then removes it all;
// status 0, 4 when nothing was installed, 75 when a tunnel service still serves the state folder
// after the units were stopped (one run by hand: nothing is undone or removed), 1 on failure
// (also when the undo failed: then nothing is removed).
int runInstallMode(const std::vector<std::string>& arguments);
int runUninstallMode(const std::vector<std::string>& arguments);

}  // namespace tesk::platform
