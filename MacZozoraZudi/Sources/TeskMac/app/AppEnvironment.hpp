#pragma once
// Everything the application takes from outside: the product's compiled-in settings, or a test's
// or the demo's own.

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TeskMac/system/MacAppIdentity.hpp"
#include "TeskPlatform/install/SystemExtensionInstaller.hpp"
#include "TeskPlatform/network/PathMonitor.hpp"
#include "TeskPlatform/secrets/SecretStore.hpp"
#include "TeskSupport/Clock.hpp"

namespace tesk {

struct AppEnvironment {
  // The membership API's base URL (ends with "/").
  std::string apiBaseURL;
  // PEM of an extra certificate authority for the API (tests and the demo only; the product
  // trusts the system's authorities alone).
  std::optional<std::string> apiCertificateAuthority;
  // The tunnel service's socket.
  std::string tunnelSocket;
  // Installs, activates and removes the tunnel service. Without one the service must already
  // be installed, and the uninstall command does nothing.
  std::shared_ptr<platform::SystemExtensionInstaller> installer;
  // Makes the installer on the window's executor when `installer` is not given.
  std::function<std::shared_ptr<platform::SystemExtensionInstaller>(Executor)> makeInstaller;
  // Who this application is and the folder it must run from.
  MacAppIdentity identity;
  std::string requiredFolder;
  // Network path monitors (start-up readiness, the model's path watcher, sampling).
  platform::PathMonitorFactory pathMonitors;
  // The keyring the credential vault keeps its items in.
  std::shared_ptr<platform::SecretStore> secrets;
  // Monotonic time; outlives the application.
  Clock* clock = &SystemClock::shared();
  // Whether the window's foreground state follows the application's active state. Without a
  // window manager (a virtual display) the application never becomes active; such runs say
  // false and stay in the foreground.
  bool followApplicationState = true;
  // Where the single-instance lock and socket live.
  QString instanceFolder;
  // Called once when the window has shown its first frame (start-up measurements).
  std::function<void()> onFirstFrame;

  // The product's settings: the build's API URL, the service's fixed socket, the service
  // installer over pkexec, netlink, the keyring, the system clock, $XDG_RUNTIME_DIR.
  static AppEnvironment compiledIn();
};

}  // namespace tesk
