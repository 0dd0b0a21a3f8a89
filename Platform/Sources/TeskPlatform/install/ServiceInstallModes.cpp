#include "TeskPlatform/install/ServiceInstallModes.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "TeskPlatform/install/ServiceInstallation.hpp"
#include "TeskPlatform/tunnel/LinuxTunnelNetwork.hpp"
#include "TeskPlatform/tunnel/NetworkStateLock.hpp"
#include "TeskPlatform/tunnel/ServiceFolder.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {

namespace {

constexpr int kUsage = 2;
constexpr int kNotRoot = 13;

Log installLog() {
  return Log("TeskVPN", "service-install");
}

// The user pkexec acted for, from the number it passes, when that is a known account; none
// when root ran the mode itself.
std::optional<uid_t> invokingUid() {
  const char* uid = std::getenv("PKEXEC_UID");
  if (!uid || *uid < '0' || *uid > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(uid, &end, 10);
  if (*end != '\0' || errno != 0 || value >= static_cast<uid_t>(-1)) return std::nullopt;
  if (!::getpwuid(static_cast<uid_t>(value))) return std::nullopt;
  return static_cast<uid_t>(value);
}

std::optional<std::string> userName(std::optional<uid_t> uid) {
  if (!uid) return std::nullopt;
  if (const passwd* p = ::getpwuid(*uid)) return std::string(p->pw_name);
  return std::nullopt;
}

ServiceInstallation::Environment environment() {
  ServiceInstallation::Environment env;
  env.systemdRunning = ServiceInstallation::systemdIsRunning();
  env.uid = invokingUid();
  env.user = userName(env.uid);
  env.note = [](const std::string& line) {
    installLog().notice(line);
    if (!standardErrorIsLogged())
      std::fprintf(stderr, "TeskVPNMacPacketTunnel: %s\n", line.c_str());
  };
  env.socketMissing = [socket = env.layout.socket()] {
    struct stat info {};
    return ::lstat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode);
  };
  const auto state = env.layout.stateFolder();
  env.restore = [state] {
    // A state folder the service cannot use holds no journal this undo could read, and a start
    // of the service met the same: what is wrong with it is the reason, not a tunnel's changes.
    if (const auto problem = ServiceFolder::problem(state)) {
      throw ServiceInstallError(ServiceInstallError::unusable,
                                *problem +
                                    ": the tunnel service keeps its state only in a real folder "
                                    "of root's (for another disk, a bind mount there)");
    }
    std::error_code ignored;
    if (!std::filesystem::exists(state, ignored)) return;
    // The units are stopped by now; a service that still holds the folder runs outside systemd,
    // and what it installed is its own.
    const auto acquired = NetworkStateLock::forRestore(std::chrono::seconds(10));
    if (!acquired && acquired.refusal == NetworkStateLock::Refusal::liveService) {
      throw ServiceInstallError(NetworkStateLock::liveServiceStatus,
                                "a tunnel service outside systemd still serves " + state.string() +
                                    "; stop it, then remove again");
    }
    if (!acquired && acquired.refusal == NetworkStateLock::Refusal::unavailable) {
      throw ServiceInstallError(
          ServiceInstallError::unusable,
          "the lock of the network state cannot be taken (" + acquired.why + ")");
    }
    if (!acquired) throw std::runtime_error("another restore held the network state");
    // What a live service of another network namespace wrote (its journal in this folder, or
    // resolv.conf) is that service's, as above.
    const std::string owner =
        LinuxTunnelNetwork::make(state, "/etc/resolv.conf")->restoreAtStartup().leftToNamespace;
    if (!owner.empty()) {
      throw ServiceInstallError(NetworkStateLock::liveServiceStatus,
                                "a tunnel service in network namespace " + owner +
                                    " still holds what " + state.string() +
                                    " or resolv.conf names; stop it, then remove again");
    }
  };
  return env;
}

// Says why the mode did not run, on standard error (the log has it only when `logged`).
int refuse(const char* what, int status, bool logged = false) {
  if (!logged || !standardErrorIsLogged())
    std::fprintf(stderr, "TeskVPNMacPacketTunnel: %s\n", what);
  return status;
}

}  // namespace

int runInstallMode(const std::vector<std::string>& arguments) {
  if (!arguments.empty()) return refuse("install takes no arguments", kUsage);
  if (::geteuid() != 0) return refuse("install must run as root", kNotRoot);
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return refuse("cannot find the running executable", ServiceInstallError::failed);
  try {
    ServiceInstallation::install(environment(), self);
    installLog().notice("Tunnel service installed from ", self.string());
    return 0;
  } catch (const ServiceInstallError& failure) {
    installLog().error("Installation failed: ", failure.what());
    return refuse(failure.what(), failure.exitStatus(), true);
  }
}

int runUninstallMode(const std::vector<std::string>& arguments) {
  if (!arguments.empty()) return refuse("uninstall takes no arguments", kUsage);
  if (::geteuid() != 0) return refuse("uninstall must run as root", kNotRoot);
  try {
    if (!ServiceInstallation::uninstall(environment()))
      return refuse("the tunnel service was never activated here: nothing to undo",
                    ServiceInstallation::notInstalledStatus);
    installLog().notice("Tunnel service removed");
    return 0;
  } catch (const ServiceInstallError& failure) {
    installLog().error("Removal failed: ", failure.what());
    return refuse(failure.what(), failure.exitStatus(), true);
  }
}

}  // namespace tesk::platform
