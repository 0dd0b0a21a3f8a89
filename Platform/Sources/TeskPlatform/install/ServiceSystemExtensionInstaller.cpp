#include "TeskPlatform/install/ServiceSystemExtensionInstaller.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "TeskPlatform/install/ServiceInstallation.hpp"
#include "TeskPlatform/install/SystemCommand.hpp"
#include "TeskPlatform/install/SystemdUnitFileState.hpp"
#include "TeskPlatform/service/TunnelServiceConnection.hpp"
#include "TeskPlatform/tunnel/NetlinkRouteTable.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Task.hpp"
#include "TeskSupport/ThreadAnswer.hpp"

namespace tesk::platform {

namespace {

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

PlatformError requestError(std::int64_t code) {
  return PlatformError(systemExtensionErrorDomain, code);
}

// pkexec: 126 the user dismissed the dialog or was not authorised; 127 no authentication agent
// answered (or pkexec itself could not run), so nobody was asked.
// The status of a privileged step that could not be started (no thread): a plain failure.
constexpr int privilegedStepNotStarted = -1;

std::int64_t codeForExit(int status) {
  if (status == 126) return authorizationRequiredCode;
  if (status == 127) return authenticationUnavailableCode;
  if (status == ServiceInstallError::untrusted) return validationFailedCode;
  if (status == ServiceInstallation::notInstalledStatus) return extensionNotFoundCode;
  if (status == ServiceInstallError::socketUnreachable) return serviceNotRunningCode;
  return 1;
}

// The error for a privileged mode's exit status; the one the member can act on is said aloud.
PlatformError failure(int status) {
  const std::int64_t code = codeForExit(status);
  if (code == authenticationUnavailableCode) {
    Log("TeskVPN", "service-install").error(authenticationUnavailableText);
    if (!standardErrorIsLogged()) std::fprintf(stderr, "%s\n", authenticationUnavailableText);
  }
  return requestError(code);
}

// A connection to `path` without a word of the protocol: refused, or no socket there, is
// nobody listening; taken, or a full backlog, is a listener.
bool socketListens(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    ::close(fd);
    return true;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(fd);
  return result == 0 || (error != ECONNREFUSED && error != ENOENT && error != ENOTSOCK);
}

// Why nobody can mend the socket at `path` now: it is gone while a TUN device of ours lives in
// this network namespace (a tunnel's, whose owner's descriptor keeps it there). None when it is
// there, no such device lives, or the devices cannot be listed (the step then judges).
std::optional<std::string> socketUnmendable(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return std::nullopt;
  std::vector<std::string> devices;
  try {
    devices = NetlinkRouteTable::liveTunnelDevices();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (devices.empty()) return std::nullopt;
  return "The tunnel service's socket " + path.string() + " is missing while a tunnel is live (" +
         devices.front() + "): starting " + ServiceInstallLayout::socketUnit +
         " again would end it, so an administrator does that once it has ended";
}

bool processHasGroup() {
  if (::geteuid() == 0) return true;
  const struct group* g = ::getgrnam(ServiceInstallLayout::group);
  if (!g) return false;
  if (::getegid() == g->gr_gid) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int n = ::getgroups(count, groups.data());
  for (int i = 0; i < n; ++i) {
    if (groups[static_cast<std::size_t>(i)] == g->gr_gid) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<ServiceSystemExtensionInstaller> ServiceSystemExtensionInstaller::make(
    Executor executor, std::filesystem::path installFolder, ServiceInstallLayout layout) {
  return make(machineEnvironment(std::move(executor), std::move(installFolder), std::move(layout)));
}

ServiceSystemExtensionInstaller::Environment ServiceSystemExtensionInstaller::machineEnvironment(
    Executor executor, std::filesystem::path installFolder, ServiceInstallLayout layout) {
  Environment env;
  env.executor = executor;
  env.layout = std::move(layout);
  env.shippedExecutable = installFolder / ServiceInstallLayout::executableName;
  env.runsAsRoot = ::geteuid() == 0;
  env.runPrivileged = runSystemCommand;
  env.hasGroupAccess = processHasGroup;
  env.socketListening = [path = env.layout.socket()] { return socketListens(path); };
  env.socketUnmendable = [path = env.layout.socket()] { return socketUnmendable(path); };
  env.unitFileState = [](const std::string& unit) { return systemdUnitFileState(unit); };
  const std::string socket = env.layout.socket().string();
  env.hello = [executor, socket]() -> Async<HelloAnswer> {
    try {
      // A backlog kept full by another client is waited out, so a churning peer does not pass
      // for a missing service (and an install step nobody needs).
      auto connection =
          co_await TunnelServiceConnection::open(executor, socket, tunnelservice::allCapabilities(),
                                                 TunnelServiceConnection::defaultReplyTimeout,
                                                 TunnelServiceConnection::defaultReplyTimeout);
      connection->close();
      co_return HelloAnswer::answered;
    } catch (const PlatformError&) {
      throw;  // the service's refusal: runActivation tells the member
    } catch (const TunnelServiceError& error) {
      // Taken and left without a word for the hello's time, or a backlog that stayed full for
      // the whole wait: whoever serves the socket does not take connections.
      const bool timedOut = error.kind() == TunnelServiceError::Kind::closed &&
                            error.connectError() == std::errc::timed_out;
      const bool noRoom = error.kind() == TunnelServiceError::Kind::connectFailed &&
                          error.connectError() == std::errc::resource_unavailable_try_again;
      co_return timedOut || noRoom ? HelloAnswer::unanswered : HelloAnswer::refused;
    } catch (const std::exception&) {
      co_return HelloAnswer::refused;
    }
  };
  return env;
}

std::shared_ptr<ServiceSystemExtensionInstaller> ServiceSystemExtensionInstaller::make(
    Environment environment) {
  if (!environment.runPrivileged || !environment.hasGroupAccess || !environment.hello)
    throw std::invalid_argument("ServiceSystemExtensionInstaller needs every function");
  return std::shared_ptr<ServiceSystemExtensionInstaller>(
      new ServiceSystemExtensionInstaller(std::move(environment)));
}

ServiceSystemExtensionInstaller::ServiceSystemExtensionInstaller(Environment environment)
    : env_(std::move(environment)) {}

bool ServiceSystemExtensionInstaller::packaged() const {
  return ServiceInstallation::packaged(env_.layout);
}

std::filesystem::path ServiceSystemExtensionInstaller::serviceExecutable() const {
  return packaged() ? env_.layout.executable() : env_.shippedExecutable;
}

std::vector<std::string> ServiceSystemExtensionInstaller::privilegedCommand(
    const std::string& mode) const {
  // Only fixed, absolute paths and the mode: no argument names a file the user could choose.
  std::vector<std::string> command;
  if (!env_.runsAsRoot) command.push_back(pkexec);
  command.push_back(serviceExecutable().string());
  command.push_back(mode);
  return command;
}

bool ServiceSystemExtensionInstaller::upToDate() const {
  const auto& layout = env_.layout;
  if (packaged()) {
    // dpkg owns the files; what matters is that they are the ones this build expects.
    for (const auto& [name, text] : ServiceInstallLayout::units()) {
      if (readSmallFile(layout.packagedUnitFolder() / name) != text) return false;
    }
    return true;
  }
  const auto manifestText = readSmallFile(layout.manifest());
  const auto manifest = manifestText ? ServiceManifest::parse(*manifestText) : std::nullopt;
  if (!manifest || manifest->version != ServiceInstallLayout::shippedVersion()) return false;
  const auto executable = readSmallFile(layout.executable());
  if (!executable || crypto::sha256Hex(*executable) != manifest->sha256) return false;
  for (const auto& [name, text] : ServiceInstallLayout::units()) {
    if (readSmallFile(layout.unitFolder() / name) != text) return false;
  }
  return true;
}

bool ServiceSystemExtensionInstaller::shippedExecutableTrusted() const {
  const auto path = serviceExecutable();
  if (!path.is_absolute()) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  // A sticky folder (such as /tmp) lets nobody move or replace root's entries in it.
  for (auto folder = path.parent_path();; folder = folder.parent_path()) {
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0)
      return false;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) return false;
    if (folder == folder.root_path()) return true;
  }
}

Async<int> ServiceSystemExtensionInstaller::runPrivileged(std::vector<std::string> command) {
  // The application may quit while the prompt is still up: the loop then drops the answer.
  ThreadAnswer<int> done;
  try {
    env_.startThread([done, command, run = env_.runPrivileged] { done.give(run(command)); });
  } catch (const std::system_error& error) {
    // The step never ran: the member is told of a failure now rather than waiting for an answer
    // that cannot come.
    Log("TeskVPN", "service-install").error("Could not start the privileged step: ", error.what());
    co_return privilegedStepNotStarted;
  }
  co_return co_await done.wait();
}

Async<ServiceSystemExtensionInstaller::Units> ServiceSystemExtensionInstaller::unitsMasked() {
  if (!env_.unitFileState) co_return Units::usable;
  // Both units are asked at once, each on a thread of its own: a systemd that does not answer
  // costs one limit, not one per unit. The answer is complete when both have said.
  struct Answers {
    std::mutex mutex;
    int left = 2;
    bool masked = false;
    bool unanswered = false;
  };
  auto answers = std::make_shared<Answers>();
  // An activation that the hello completes does not wait for these threads, and its loop may
  // end before they answer (the application quits): they hold nothing of it, and the answer
  // reaches it only while it lives.
  ThreadAnswer<Units> done;
  auto ask = [answers, done, state = env_.unitFileState](const char* unit) {
    bool masked = false, unanswered = false;
    try {
      masked = unitFileStateMasked(state(unit));
    } catch (const UnitFileStateTimeout& error) {
      Log("TeskVPN", "service-install").error(error.what());
      unanswered = true;
    }
    std::lock_guard lock(answers->mutex);
    answers->masked = answers->masked || masked;
    answers->unanswered = answers->unanswered || unanswered;
    if (--answers->left == 0) {
      done.give(answers->masked       ? Units::masked
                : answers->unanswered ? Units::unanswered
                                      : Units::usable);
    }
  };
  try {
    env_.startThread([ask] { ask(ServiceInstallLayout::socketUnit); });
    env_.startThread([ask] { ask(ServiceInstallLayout::serviceUnit); });
  } catch (const std::system_error& error) {
    // No thread for the question: this process is out of threads, and systemd's word is
    // missing as if it had not answered.
    Log("TeskVPN", "service-install")
        .error("Could not ask systemd about the units: ", error.what());
    done.give(Units::unanswered);
  }
  co_return co_await done.wait();
}

Async<ServiceSystemExtensionInstaller::HelloAnswer> ServiceSystemExtensionInstaller::greet() {
  try {
    co_return co_await env_.hello();
  } catch (const PlatformError& refusal) {
    // The service runs but cannot serve anyone until an administrator mends its machine: no
    // password the member could give helps, so none is asked for.
    Log("TeskVPN", "service-install")
        .error("The tunnel service refuses to serve: ", refusal.what());
    co_return HelloAnswer::cannotServe;
  }
}

std::shared_ptr<SystemExtensionRequest> ServiceSystemExtensionInstaller::activate(
    std::string, std::shared_ptr<SystemExtensionRequestDelegate> delegate) {
  auto request = std::make_shared<SystemExtensionRequest>();
  spawn(env_.executor, runActivation(request, std::move(delegate)));
  return request;
}

std::shared_ptr<SystemExtensionRequest> ServiceSystemExtensionInstaller::deactivate(
    std::string, std::shared_ptr<SystemExtensionRequestDelegate> delegate) {
  auto request = std::make_shared<SystemExtensionRequest>();
  spawn(env_.executor, runDeactivation(request, std::move(delegate)));
  return request;
}

Async<void> ServiceSystemExtensionInstaller::runActivation(
    std::shared_ptr<SystemExtensionRequest> request,
    std::shared_ptr<SystemExtensionRequestDelegate> delegate) {
  auto self = shared_from_this();
  const bool current = upToDate();
  Units units = Units::usable;
  HelloAnswer hello = HelloAnswer::refused;
  if (current) {
    // systemd is asked about the units while the hello runs, not after it: a socket that accepts
    // while nothing answers (PID 1 frozen) costs the member one limit (about 5 s), not two.
    const TaskHandle<Units> asked = spawn(env_.executor, unitsMasked());
    hello = co_await greet();
    if (hello == HelloAnswer::cannotServe) {
      delegate->didFail(*request, requestError(serviceNotRunningCode));
      co_return;
    }
    if (hello == HelloAnswer::answered) {
      delegate->didFinish(*request, SystemExtensionResult::completed);
      co_return;
    }
    units = co_await asked.value();
  } else {
    units = co_await unitsMasked();
  }
  // A masked unit is an administrator's word that the service stays off here: the privileged
  // step could only fail on it, each retry behind another password prompt.
  if (units == Units::masked) {
    delegate->didFail(*request, requestError(serviceDisabledCode));
    co_return;
  }
  // systemd does not answer: the privileged step, which asks it to start the service, could only
  // hang or fail behind a password prompt.
  if (units == Units::unanswered) {
    delegate->didFail(*request, requestError(serviceManagerUnresponsiveCode));
    co_return;
  }
  // The installed service took the hello and said nothing (stopped or stuck) while its units are
  // usable: the privileged step only admits the member and starts the socket, which listens
  // already, so it could only cost a password prompt and end in a failure that says less.
  if (hello == HelloAnswer::unanswered) {
    Log("TeskVPN", "service-install")
        .error("The tunnel service took the connection but did not answer in time");
    delegate->didFail(*request, requestError(serviceManagerUnresponsiveCode));
    co_return;
  }
  // The socket's path is gone under its listening unit while a tunnel is live: no password could
  // mend that without ending the tunnel.
  if (packaged() && env_.socketUnmendable) {
    if (const auto why = env_.socketUnmendable()) {
      Log("TeskVPN", "service-install").error(*why);
      delegate->didFail(*request, requestError(serviceNotRunningCode));
      co_return;
    }
  }
  // Another version is installed: the delegate decides (a downgrade is refused there). Under
  // the package dpkg decides versions.
  const auto manifestText = packaged() ? std::nullopt : readSmallFile(env_.layout.manifest());
  const auto manifest = manifestText ? ServiceManifest::parse(*manifestText) : std::nullopt;
  if (manifest && manifest->version != ServiceInstallLayout::shippedVersion()) {
    const ServiceBundleInfo existing{ServiceInstallLayout::serviceIdentifier, manifest->version};
    const ServiceBundleInfo replacement{ServiceInstallLayout::serviceIdentifier,
                                        ServiceInstallLayout::shippedVersion()};
    if (delegate->actionForReplacing(*request, existing, replacement) ==
        ReplacementAction::cancel) {
      delegate->didFail(*request, requestError(requestCanceledCode));
      co_return;
    }
  }
  // Installed and reachable (a member of the group, in this session or in the group database)
  // completed above; anyone else is admitted by the one privileged step below.
  if (!shippedExecutableTrusted()) {
    delegate->didFail(*request, requestError(validationFailedCode));
    co_return;
  }
  if (!env_.runsAsRoot) delegate->needsUserApproval(*request);  // authentication pending
  const int status = co_await runPrivileged(privilegedCommand("install"));
  // The package keeps the socket listening: one that is not was stopped by an administrator,
  // which the member is told rather than only that no password could be asked.
  if ((status == 126 || status == 127) && packaged() && env_.socketListening &&
      !env_.socketListening()) {
    Log("TeskVPN", "service-install").error("The tunnel service's socket is not listening");
    delegate->didFail(*request, requestError(serviceNotRunningCode));
    co_return;
  }
  if (status != 0) {
    delegate->didFail(*request, failure(status));
    co_return;
  }
  // The service looks the member up in the group database the step changed, so this very
  // session gets its hello.
  hello = co_await greet();
  if (hello == HelloAnswer::answered) {
    delegate->didFinish(*request, SystemExtensionResult::completed);
  } else if (hello == HelloAnswer::cannotServe) {
    delegate->didFail(*request, requestError(serviceNotRunningCode));
  } else if (!env_.hasGroupAccess()) {
    delegate->didFail(*request, requestError(admissionRefusedCode));
  } else {
    delegate->didFail(*request, requestError(1));
  }
}

Async<void> ServiceSystemExtensionInstaller::runDeactivation(
    std::shared_ptr<SystemExtensionRequest> request,
    std::shared_ptr<SystemExtensionRequestDelegate> delegate) {
  auto self = shared_from_this();
  if (!ServiceInstallation::anythingInstalled(env_.layout)) {
    delegate->didFail(*request, requestError(extensionNotFoundCode));
    co_return;
  }
  if (!shippedExecutableTrusted()) {
    delegate->didFail(*request, requestError(validationFailedCode));
    co_return;
  }
  if (!env_.runsAsRoot) delegate->needsUserApproval(*request);
  const int status = co_await runPrivileged(privilegedCommand("uninstall"));
  if (status == 0) {
    delegate->didFinish(*request, SystemExtensionResult::completed);
  } else {
    delegate->didFail(*request, failure(status));
  }
}

}  // namespace tesk::platform
