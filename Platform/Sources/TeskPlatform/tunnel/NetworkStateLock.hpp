// Which process may change the tunnel's network state in a network namespace: one serving process
// for its whole life, or, while none serves, one restore at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tesk::platform {

// Two advisory locks (open file description locks) on one file per network namespace, named
// after the namespace's identity in a folder of root's under /run: its first byte is held by a
// serving process for its whole life, its second by whoever changes the network state (a serving
// process for its whole life, a restore while it runs). The undo by marks reaches every route,
// table and resolv.conf of ours in the namespace, whatever state folder journals them, so the
// lock is the namespace's, not a state folder's; and it lives where no clean-up of a state folder
// reaches (a tmpfs emptied only at boot). The file is opened close-on-exec, so a child that the
// holder executes (the firewall helper) never holds the locks, and they go with the holder's last
// descriptor, also when it is killed. Files are never deleted: a deletion would let a second
// process lock a new file beside a holder of the old one. Waits are bounded and take up to about
// 10 ms more than the moment the lock comes free. Whatever the file says, a TUN device of ours
// alive in the namespace (NetlinkRouteTable::liveTunnelDevices) refuses both as a live service
// does: only its owner's descriptor keeps it there. A file can still be removed (by hand, or with
// its folder) or not be seen at all (a mount namespace with /run of its own): a serving process
// therefore keeps its claim before each tunnel start (keep()).
class NetworkStateLock {
 public:
  // Where the lock files are: root's, 0700, created on first use.
  static constexpr const char* runFolder = "/run/brenn.teskvpn-network";

  // The exit status of a mode that found another live service in the namespace and left
  // everything as it was (sysexits' EX_TEMPFAIL): not a failure of that mode, and the units and
  // the package's scripts tell it apart.
  static constexpr int liveServiceStatus = 75;
  // The exit status of a mode whose lock could not be taken for any other reason than a holder
  // (sysexits' EX_CANTCREAT): only an admin can mend that, so the units never start it again.
  static constexpr int unavailableStatus = 73;

  enum class Refusal {
    liveService,  // another process serves the namespace, or a TUN device of ours is alive in it
    timedOut,     // a restore held it for longer than the caller's patience
    unavailable,  // the lock file cannot be made, opened or locked (see Acquired::why)
  };

  // What keep() found.
  struct Claim;

  // For a serving process: refused at once while another process serves the namespace; waits up
  // to `patience` for a restore to end.
  struct Acquired;
  static Acquired forService(std::chrono::milliseconds patience,
                             const std::filesystem::path& folder = runFolder);
  // For a restore: refused at once while a process serves the namespace (that process owns what
  // is installed, and restored at its own start); waits up to `patience` for another restore to
  // end.
  static Acquired forRestore(std::chrono::milliseconds patience,
                             const std::filesystem::path& folder = runFolder);
  // The lock file of the calling thread's network namespace in `folder`. Throws
  // std::system_error when the namespace's identity cannot be read.
  static std::filesystem::path pathFor(const std::filesystem::path& folder = runFolder);

  // The identity of the calling thread's network namespace ("DEV-INO" of its namespace file),
  // which names its lock file and which the network state's own records carry to say where
  // they were written. Throws std::system_error when it cannot be read.
  static std::string namespaceIdentity();
  // Whether `text` has the form of an identity: what names a file is read from records an
  // admin may edit.
  static bool isIdentity(std::string_view text);
  // Whether a process holds either lock of the namespace `identity` in `folder` (a service
  // serving it, or a restore under way there); takes nothing and makes nothing. No lock file
  // means no holder: after a boot the folder is empty. Throws std::system_error when the file
  // is there but cannot be tested, or `identity` is none.
  static bool heldFor(const std::string& identity, const std::filesystem::path& folder = runFolder);
  // Whether `identity` names another namespace than the calling thread's, and heldFor() it: what
  // a record written there says is that namespace's live service's to undo. Throws as they do.
  static bool heldInAnotherNamespace(const std::string& identity,
                                     const std::filesystem::path& folder = runFolder);

  // For the serving process before each tunnel start, while it has no tunnel of its own: keeps
  // its claim. The lock file now at its path must be the one this lock holds (the same device and
  // inode); one that is gone (the file or the folder removed, or another file put there) is made
  // again and both its locks are taken again. Not held when another process holds the file now
  // at the path (liveService, or timedOut for a restore under way), when a TUN device of ours
  // lives in the namespace (liveService: another process's tunnel, named in `why`), or when the
  // file cannot be made, opened or locked (unavailable).
  Claim keep();

  NetworkStateLock(NetworkStateLock&& other) noexcept;
  NetworkStateLock& operator=(NetworkStateLock&& other) noexcept;
  NetworkStateLock(const NetworkStateLock&) = delete;
  NetworkStateLock& operator=(const NetworkStateLock&) = delete;
  // Lets go of the locks.
  ~NetworkStateLock();

 private:
  NetworkStateLock(int fd, std::filesystem::path folder) : fd_(fd), folder_(std::move(folder)) {}
  int fd_ = -1;
  std::filesystem::path folder_;
};

// The lock, or why it was not taken.
struct NetworkStateLock::Acquired {
  std::optional<NetworkStateLock> lock;
  Refusal refusal = Refusal::liveService;
  // For `unavailable`: what failed, with the path and the system's reason; for `liveService`:
  // what serves the namespace (a process holding the lock file, or a live TUN device of ours).
  std::string why;
  explicit operator bool() const { return lock.has_value(); }
};

struct NetworkStateLock::Claim {
  bool held = true;     // a tunnel may start
  bool remade = false;  // the lock file was gone: made again, and its locks taken again
  Refusal refusal = Refusal::liveService;  // when not held
  std::string why;                         // when not held, as Acquired::why
};

}  // namespace tesk::platform
