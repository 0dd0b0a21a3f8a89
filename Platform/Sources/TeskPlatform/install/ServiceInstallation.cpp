#include "TeskPlatform/install/ServiceInstallation.hpp"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "TeskPlatform/install/ServiceAdmissionList.hpp"
#include "TeskPlatform/tunnel/TunnelStateJournal.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/DurableFile.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk::platform {

namespace {

constexpr std::size_t kMostExecutableBytes = 512u * 1024 * 1024;
const char* const kSystemctl = "/usr/bin/systemctl";

[[noreturn]] void fail(int status, const std::string& what) {
  throw ServiceInstallError(status, what);
}

std::string errnoText() {
  return std::strerror(errno);
}

// Root-owned and writable by nobody else: nobody but root could have put anything there.
bool trustedMode(const struct stat& info) {
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void requireTrustedFolder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !trustedMode(info))
    fail(ServiceInstallError::untrusted,
         "not a root-owned folder writable by root only: " + folder.string());
}

// Creates the folders from `root` down to `folder` and checks every one of them, `root`
// included. A folder made here is root:root 0755 whatever the umask (the service executable
// runs with 077); so is `folder` itself, which only ever holds what everyone must read.
void prepareFolder(const std::filesystem::path& root, const std::filesystem::path& folder) {
  requireTrustedFolder(root);
  std::filesystem::path current = root;
  for (const auto& part : folder.lexically_relative(root)) {
    if (part == "." || part.empty()) continue;
    current /= part;
    const bool made = ::mkdir(current.c_str(), 0755) == 0;
    if (!made && errno != EEXIST)
      fail(ServiceInstallError::failed, "cannot create " + current.string() + ": " + errnoText());
    requireTrustedFolder(current);
    if ((made || current == folder) && ::chmod(current.c_str(), 0755) != 0)
      fail(ServiceInstallError::failed, "cannot open up " + current.string() + ": " + errnoText());
  }
}

// The digest of the executable installed now; none when there is none or it cannot be read.
std::optional<std::string> installedDigest(const ServiceInstallLayout& layout) {
  const int fd = ::open(layout.executable().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMostExecutableBytes) break;
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  return crypto::sha256Hex(bytes);
}

// Replaces `path` with `contents` (root:root, `mode`) durably, never through a planted link.
// Only a build not installed from the package writes its own files.
void writeRootFile(const std::filesystem::path& path, const std::string& contents, mode_t mode) {
  try {
    writeFileDurably(path, contents, {.mode = mode, .owner = 0, .group = 0});
  } catch (const std::system_error& error) {
    fail(ServiceInstallError::failed, "cannot write " + path.string() + ": " + error.what());
  }
}

// The shipped executable's bytes, checked on the open file itself: a regular root-owned file
// that nobody else can write, in a folder of the same kind.
std::string readShippedExecutable(const std::filesystem::path& path) {
  if (!path.is_absolute()) fail(ServiceInstallError::untrusted, "the executable path is relative");
  requireTrustedFolder(path.parent_path());
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(ServiceInstallError::untrusted, "cannot open " + path.string());
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !trustedMode(info) ||
      static_cast<std::size_t>(info.st_size) > kMostExecutableBytes) {
    ::close(fd);
    fail(ServiceInstallError::untrusted,
         "the shipped executable is not a root-owned file writable by root only");
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) fail(ServiceInstallError::failed, "cannot read the shipped executable");
  return bytes;
}

void note(const ServiceInstallation::Environment& env, const std::string& line) {
  if (env.note) env.note(line);
}

void run(const ServiceInstallation::Environment& env, const std::vector<std::string>& argv) {
  const int status = env.run(argv);
  if (status != 0)
    fail(ServiceInstallError::failed,
         argv.front() + " " + argv.at(1) + " ended with status " + std::to_string(status));
}

std::filesystem::path journal(const ServiceInstallLayout& layout) {
  return layout.stateFolder() / TunnelStateJournal::fileName;
}

bool groupHolds(const struct group& g, const std::string& user) {
  for (char** member = g.gr_mem; member && *member; ++member) {
    if (user == *member) return true;
  }
  if (const passwd* p = ::getpwnam(user.c_str())) return p->pw_gid == g.gr_gid;
  return false;
}

// The service's state folder (root:root 0700, as the service makes it), made when the service
// never ran yet.
void prepareStateFolder(const ServiceInstallLayout& layout) {
  const auto folder = layout.stateFolder();
  prepareFolder(layout.root, folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    fail(ServiceInstallError::failed, "cannot create " + folder.string() + ": " + errnoText());
  requireTrustedFolder(folder);
}

// The group that may talk to the service and the user who asked in it. The session that asked
// does not have the group until its next login; the service finds the member in the group
// database meanwhile. The uid record earlier versions kept for that session is removed.
void admit(const ServiceInstallation::Environment& env) {
  const struct group* g = ::getgrnam(ServiceInstallLayout::group);
  if (!g) run(env, {"/usr/sbin/groupadd", "--system", ServiceInstallLayout::group});
  if (env.user) {
    g = ::getgrnam(ServiceInstallLayout::group);
    if (!g || !groupHolds(*g, *env.user))
      run(env,
          {"/usr/sbin/usermod", "--append", "--groups", ServiceInstallLayout::group, *env.user});
  }
  // The state folder is also what marks an activation under the package (anythingInstalled).
  if (env.uid && *env.uid != 0) prepareStateFolder(env.layout);
  if (!ServiceAdmissionList::removeLeftover(env.layout.stateFolder()))
    fail(ServiceInstallError::failed,
         "cannot remove " + env.layout.admissionList().string() + ": " + errnoText());
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat x {};
  struct stat y {};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

bool tunnelIsLive(const ServiceInstallation::Environment& env);
void stopUnits(const ServiceInstallation::Environment& env, bool socketToo);

// Under the package: the files are dpkg's; only what the member needs is done here.
void admitUnderPackage(const ServiceInstallation::Environment& env,
                       const std::filesystem::path& shippedExecutable) {
  const auto& layout = env.layout;
  if (!sameFile(shippedExecutable, layout.executable()))
    fail(ServiceInstallError::untrusted, "the package's tunnel service is installed: only " +
                                             layout.executable().string() + " may admit members");
  (void)readShippedExecutable(layout.executable());  // root-owned, writable by root only
  for (const auto& [name, text] : ServiceInstallLayout::units()) {
    const auto path = layout.packagedUnitFolder() / name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !trustedMode(info))
      fail(ServiceInstallError::untrusted, "not a root-owned unit: " + path.string());
    std::ifstream in(path, std::ios::binary);
    const std::string installed((std::istreambuf_iterator<char>(in)), {});
    if (installed != text)
      fail(ServiceInstallError::untrusted, path.string() + " is not this version's unit");
  }
  admit(env);
  if (!env.systemdRunning) {
    note(env, "systemd is not running as PID 1: the socket is not started");
    return;
  }
  // The socket unit listens on without its path (removed by hand): a start changes nothing. Only
  // a new start of the unit makes the path again, and the service stops with the socket, so that
  // is done only while no tunnel is live (another member's, perhaps).
  if (env.socketMissing && env.socketMissing() &&
      env.run({kSystemctl, "--quiet", "is-active", ServiceInstallLayout::socketUnit}) == 0) {
    const std::string path = layout.socket().string();
    if (tunnelIsLive(env))
      fail(ServiceInstallError::socketUnreachable,
           "the tunnel service's socket " + path +
               " is gone while a tunnel is live: starting the socket unit again would end it");
    stopUnits(env, true);
    note(env, "the tunnel service's socket " + path +
                  " was gone while its unit listened: the socket unit was started again");
  }
  run(env, {kSystemctl, "start", ServiceInstallLayout::socketUnit});
}

constexpr const char* kTunnelEnded = "ended the live VPN tunnel: the tunnel service was stopped";

// The device the tunnel's journal names (its name and index); none without a journal, or with
// one that names none or cannot be read (the undo judges such a journal).
struct JournalDevice {
  std::string name;
  std::int64_t index = 0;
};
std::optional<JournalDevice> journalDevice(const ServiceInstallLayout& layout) {
  const int fd = ::open(journal(layout).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > TunnelStateJournal::maxBytes) break;
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  try {
    const auto device = JsonReader(JsonLimits{TunnelStateJournal::maxBytes, 16})
                            .parseObject(text)
                            .optionalObject("device");
    if (!device) return std::nullopt;
    return JournalDevice{device->requireString("name"), device->requireInt64("index")};
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// A tunnel is live while the service runs and the device its journal names is there, by name and
// index: a tunnel's device goes with the process that opened it, so the journal a killed run left,
// or one a failed restore kept while the service ran on without a tunnel, names one that is gone.
bool tunnelIsLive(const ServiceInstallation::Environment& env) {
  if (!env.systemdRunning) return false;
  const auto device = journalDevice(env.layout);
  if (!device || device->index <= 0 || device->name.empty()) return false;
  if (static_cast<std::int64_t>(::if_nametoindex(device->name.c_str())) != device->index)
    return false;
  return env.run({kSystemctl, "--quiet", "is-active", ServiceInstallLayout::serviceUnit}) == 0;
}

// Stops the service, and the socket with it when `socketToo` (in the same call: systemctl warns
// when a service stops alone while its socket could start it again, unless quiet).
void stopUnits(const ServiceInstallation::Environment& env, bool socketToo) {
  std::vector<std::string> stop = {kSystemctl, "--quiet", "stop"};
  if (socketToo) stop.push_back(ServiceInstallLayout::socketUnit);
  stop.push_back(ServiceInstallLayout::serviceUnit);
  // 5: a unit systemd does not know (its file is already gone): nothing runs to stop.
  const int status = env.run(stop);
  if (status != 0 && status != 5)
    fail(ServiceInstallError::failed, "systemctl stop ended with status " + std::to_string(status));
}

// What the undo of a tunnel's leftovers ended with: no failure, or why it failed, or that a live
// service holds the network state (then with the refusal's exit status).
struct Undo {
  std::string failure;
  int status = ServiceInstallError::failed;
  bool refusedByLiveService = false;
  // The state folder or the lock cannot be used: the undo could not even look.
  bool unusable = false;
};
Undo undoLeftovers(const ServiceInstallation::Environment& env) {
  Undo undo;
  try {
    if (env.restore) env.restore();
  } catch (const ServiceInstallError& refusal) {
    // A live service's network is its own: not undone, and not a failure of the undo.
    undo.failure = refusal.what();
    undo.status = refusal.exitStatus();
    undo.unusable = undo.status == ServiceInstallError::unusable;
    undo.refusedByLiveService = !undo.unusable && undo.status != ServiceInstallError::failed;
  } catch (const std::exception& failure) {
    undo.failure = failure.what();
  }
  return undo;
}

}  // namespace

bool ServiceInstallation::packaged(const ServiceInstallLayout& layout) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(layout.executable(), ignored)) return false;
  for (const auto& [name, text] : ServiceInstallLayout::units()) {
    if (!std::filesystem::exists(layout.packagedUnitFolder() / name, ignored)) return false;
  }
  return true;
}

bool ServiceInstallation::systemdIsRunning() {
  // systemd's own test: the folder exists only while it runs as the init system.
  struct stat info {};
  return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

bool ServiceInstallation::anythingInstalled(const ServiceInstallLayout& layout) {
  std::error_code ignored;
  if (packaged(layout))
    return std::filesystem::exists(layout.stateFolder(), ignored) ||
           std::filesystem::exists(layout.runtimeFolder(), ignored);
  if (std::filesystem::exists(layout.executable(), ignored) ||
      std::filesystem::exists(layout.manifest(), ignored))
    return true;
  for (const auto& [name, text] : ServiceInstallLayout::units()) {
    if (std::filesystem::exists(layout.unitFolder() / name, ignored)) return true;
  }
  return false;
}

void ServiceInstallation::install(const Environment& env,
                                  const std::filesystem::path& shippedExecutable) {
  const auto& layout = env.layout;
  if (packaged(layout)) {
    admitUnderPackage(env, shippedExecutable);
    return;
  }
  const std::string bytes = readShippedExecutable(shippedExecutable);
  const std::string digest = crypto::sha256Hex(bytes);
  const bool executableChanged = installedDigest(layout) != digest;

  prepareFolder(layout.root, layout.executable().parent_path());
  writeRootFile(layout.executable(), bytes, 0755);
  writeRootFile(layout.manifest(),
                ServiceManifest{ServiceInstallLayout::shippedVersion(), digest}.json(), 0644);
  prepareFolder(layout.root, layout.unitFolder());
  for (const auto& [name, text] : ServiceInstallLayout::units())
    writeRootFile(layout.unitFolder() / name, text, 0644);

  admit(env);

  if (!env.systemdRunning) {
    note(env, "systemd is not running as PID 1: the units are written but not enabled");
    return;
  }
  run(env, {kSystemctl, "daemon-reload"});
  run(env, {kSystemctl, "enable", ServiceInstallLayout::restoreUnit});
  run(env, {kSystemctl, "enable", "--now", ServiceInstallLayout::socketUnit});
  // A service already running another executable picks up the new one. The same executable
  // keeps running: a restart would cut its live tunnel for nothing.
  if (executableChanged) run(env, {kSystemctl, "try-restart", ServiceInstallLayout::serviceUnit});
}

bool ServiceInstallation::uninstall(const Environment& env) {
  const auto& layout = env.layout;
  if (!anythingInstalled(layout)) return false;
  const bool underPackage = packaged(layout);
  std::error_code error;
  const bool tunnelLive = tunnelIsLive(env);
  if (env.systemdRunning) {
    // Stopped, not yet disabled: should the undo below fail, the boot-time restore stays. Under
    // the package the socket goes on listening (quietly: systemctl would warn that it can start
    // the service again, which is the point), so the other members connect as before.
    stopUnits(env, !underPackage);
  } else {
    note(env, "systemd is not running as PID 1: no unit to stop or disable");
  }
  if (tunnelLive) note(env, kTunnelEnded);
  // The journal is all that can undo a tunnel's firewall table, routes and resolv.conf: it
  // goes only once they are undone.
  Undo undo = undoLeftovers(env);
  // The socket that goes on listening under the package starts the service again for a member's
  // application that reconnects (within a moment of the stop), and that service may take the
  // network state before the undo did: the undo is then refused as a live service's. The socket
  // and the service stop together, so that nothing starts the service before the undo is done,
  // and the socket listens again afterwards. A refusal after that comes from a service that
  // systemd does not run.
  if (env.systemdRunning && underPackage && undo.refusedByLiveService) {
    const bool listening =
        env.run({kSystemctl, "--quiet", "is-active", ServiceInstallLayout::socketUnit}) == 0;
    const bool startedTunnel = !tunnelLive && tunnelIsLive(env);
    stopUnits(env, true);
    if (startedTunnel) note(env, kTunnelEnded);
    undo = undoLeftovers(env);
    if (listening && env.run({kSystemctl, "start", ServiceInstallLayout::socketUnit}) != 0)
      note(env, "the socket could not be started again");
  }
  if (undo.failure.empty() && std::filesystem::exists(journal(layout), error))
    undo.failure = "its journal is still there";
  if (!undo.failure.empty()) {
    if (env.systemdRunning && !underPackage &&
        env.run({kSystemctl, "start", ServiceInstallLayout::socketUnit}) != 0)
      note(env, "the socket could not be started again");
    if (undo.refusedByLiveService)
      fail(undo.status, undo.failure + "; nothing was undone or removed");
    // No tunnel's changes are to blame: what is wrong, and where, is the whole reason.
    if (undo.unusable)
      fail(undo.status, undo.failure +
                            "; nothing was undone or removed. Once an administrator has mended "
                            "that, remove again");
    fail(ServiceInstallError::failed,
         "the network changes of the last tunnel could not be undone (" + undo.failure +
             "); nothing was removed and " + layout.stateFolder().string() +
             " is kept. Restart the computer, then remove again");
  }
  // Under the package the service stays as the package and the admin set it: its files and
  // enablement, the listening socket and the state it serves every member with (their saved
  // configurations; the package's purge deletes it).
  if (underPackage) return true;
  if (env.systemdRunning) {
    run(env, {kSystemctl, "disable", ServiceInstallLayout::socketUnit,
              ServiceInstallLayout::serviceUnit, ServiceInstallLayout::restoreUnit});
  }
  for (const auto& [name, text] : ServiceInstallLayout::units()) {
    std::filesystem::remove(layout.unitFolder() / name, error);
    if (error) fail(ServiceInstallError::failed, "cannot remove " + name);
  }
  if (env.systemdRunning) run(env, {kSystemctl, "daemon-reload"});
  for (const auto& path : {layout.executable(), layout.manifest()}) {
    std::filesystem::remove(path, error);
    if (error) fail(ServiceInstallError::failed, "cannot remove " + path.string());
  }
  std::filesystem::remove(layout.executable().parent_path(), error);  // only when empty
  std::filesystem::remove_all(layout.stateFolder(), error);
  if (error) fail(ServiceInstallError::failed, "cannot remove the service's state");
  std::filesystem::remove_all(layout.runtimeFolder(), error);
  if (error) fail(ServiceInstallError::failed, "cannot remove " + layout.runtimeFolder().string());
  return true;
}

}  // namespace tesk::platform
