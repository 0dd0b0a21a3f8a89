#include "TeskPlatform/tunnel/NetworkStateLock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "TeskPlatform/tunnel/NetlinkRouteTable.hpp"
#include "TeskPlatform/tunnel/ServiceFolder.hpp"

namespace tesk::platform {

namespace {

// The bytes of the lock file that stand for the two locks.
constexpr off_t kServing = 0;
constexpr off_t kNetwork = 1;

// How often a bounded wait tries again: the locks give no event when they come free, and a
// wait happens only at a start that met a restore (rare, and short against any patience).
constexpr auto kRetryPause = std::chrono::milliseconds(10);

// A lock that cannot be taken for a reason no waiting mends.
struct Unavailable {
  std::string why;
};

[[noreturn]] void unavailable(const std::string& what, int error = errno) {
  throw Unavailable{what + ": " + std::strerror(error)};
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Whether `st` is root's own (or this process's user's, for tests) and written by no one else.
bool ownedAlone(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The lock file of this namespace, open for locking. Never follows a link, in the folder or at
// the file; a folder or file of anyone else, or anything but a regular file, is refused.
Descriptor openLockFile(const std::filesystem::path& folder) {
  const std::filesystem::path path = [&] {
    try {
      return NetworkStateLock::pathFor(folder);
    } catch (const std::system_error& error) {
      unavailable(error.what(), error.code().value());
    }
  }();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    unavailable("create " + folder.string());
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.get() < 0) {
    // A file or a link where the folder belongs is named as such: the administrator mends it.
    const int error = errno;
    if (auto why = ServiceFolder::problem(folder)) throw Unavailable{*why};
    unavailable("open " + folder.string(), error);
  }
  struct stat st {};
  if (::fstat(directory.get(), &st) != 0) unavailable("stat " + folder.string());
  if (!ownedAlone(st)) unavailable(folder.string() + " is not this user's alone", EPERM);
  Descriptor file(::openat(directory.get(), path.filename().c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                           0600));
  if (file.get() < 0) unavailable("open " + path.string());
  if (::fstat(file.get(), &st) != 0) unavailable("stat " + path.string());
  if (!S_ISREG(st.st_mode)) unavailable(path.string() + " is no regular file", EINVAL);
  if (!ownedAlone(st)) unavailable(path.string() + " is not this user's alone", EPERM);
  return Descriptor(file.release());
}

struct flock byteLock(off_t byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

// Takes the lock of `byte`; false when another open file description holds it.
bool tryLock(int fd, off_t byte) {
  struct flock lock = byteLock(byte);
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  unavailable("lock the network state");
}

// Whether another open file description holds the lock of `byte` (this one's own never
// conflicts).
bool heldElsewhere(int fd, off_t byte) {
  struct flock probe = byteLock(byte);
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) unavailable("test the network state's lock");
  return probe.l_type != F_UNLCK;
}

// The kernel's word beside the lock file's: a TUN device of ours lives only while its owner's
// descriptor is open, so one in the namespace means a live tunnel whatever became of the file (a
// deleted file or folder, a restore with /run of its own). Looked for once the lock is taken: what
// serves the namespace, named, or none.
std::optional<std::string> liveTunnel() {
  try {
    const std::vector<std::string> devices = NetlinkRouteTable::liveTunnelDevices();
    if (devices.empty()) return std::nullopt;
    return "the TUN device " + devices.front() + " of a live tunnel is in it";
  } catch (const std::system_error& error) {
    unavailable(std::string("look for a live tunnel device: ") + error.what(),
                error.code().value());
  }
}

std::string holderOf(const std::filesystem::path& folder) {
  try {
    return "another process holds " + NetworkStateLock::pathFor(folder).string();
  } catch (const std::system_error&) {
    return "another process holds its lock file in " + folder.string();
  }
}

template <class Take>
NetworkStateLock::Acquired attempt(Take&& take) {
  try {
    return take();
  } catch (const Unavailable& failure) {
    return NetworkStateLock::Acquired{std::nullopt, NetworkStateLock::Refusal::unavailable,
                                      failure.why};
  }
}

// The lock file of the namespace `identity` in `folder`.
std::filesystem::path lockFileOf(const std::string& identity, const std::filesystem::path& folder) {
  return folder / ("net-" + identity + ".lock");
}

}  // namespace

std::string NetworkStateLock::namespaceIdentity() {
  // The calling thread's, not the process's: a thread may have entered another namespace.
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "network namespace identity");
  }
  return std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
}

bool NetworkStateLock::isIdentity(std::string_view text) {
  auto isNumber = [](std::string_view digits) {
    return !digits.empty() && digits.size() <= 20 &&
           digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto dash = text.find('-');
  return dash != std::string_view::npos && isNumber(text.substr(0, dash)) &&
         isNumber(text.substr(dash + 1));
}

std::filesystem::path NetworkStateLock::pathFor(const std::filesystem::path& folder) {
  return lockFileOf(namespaceIdentity(), folder);
}

bool NetworkStateLock::heldFor(const std::string& identity, const std::filesystem::path& folder) {
  if (!isIdentity(identity)) {
    throw std::system_error(EINVAL, std::generic_category(), "network namespace identity");
  }
  const std::filesystem::path path = lockFileOf(identity, folder);
  // Opened for reading alone and never made: a test of the locks needs no more, and a holder
  // that is gone leaves nothing to make.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return false;
    throw std::system_error(errno, std::generic_category(), "open " + path.string());
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), path.string() + " is no lock file");
  }
  for (const off_t byte : {kServing, kNetwork}) {
    struct flock probe = byteLock(byte);
    if (::fcntl(file.get(), F_OFD_GETLK, &probe) != 0) {
      throw std::system_error(errno, std::generic_category(), "test " + path.string());
    }
    if (probe.l_type != F_UNLCK) return true;
  }
  return false;
}

bool NetworkStateLock::heldInAnotherNamespace(const std::string& identity,
                                              const std::filesystem::path& folder) {
  return identity != namespaceIdentity() && heldFor(identity, folder);
}

NetworkStateLock::Acquired NetworkStateLock::forService(std::chrono::milliseconds patience,
                                                        const std::filesystem::path& folder) {
  return attempt([&]() -> Acquired {
    Descriptor file = openLockFile(folder);
    if (!tryLock(file.get(), kServing)) {
      return Acquired{std::nullopt, Refusal::liveService, holderOf(folder)};
    }
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!tryLock(file.get(), kNetwork)) {
      if (std::chrono::steady_clock::now() >= until) {
        return Acquired{std::nullopt, Refusal::timedOut, {}};
      }
      std::this_thread::sleep_for(kRetryPause);
    }
    if (auto tunnel = liveTunnel()) {
      return Acquired{std::nullopt, Refusal::liveService, std::move(*tunnel)};
    }
    return Acquired{NetworkStateLock(file.release(), folder), Refusal::liveService, {}};
  });
}

NetworkStateLock::Acquired NetworkStateLock::forRestore(std::chrono::milliseconds patience,
                                                        const std::filesystem::path& folder) {
  return attempt([&]() -> Acquired {
    Descriptor file = openLockFile(folder);
    const auto until = std::chrono::steady_clock::now() + patience;
    // A serving process holds both locks, a restore only the second. A service that has taken
    // the first and waits for the second has not touched anything yet: it waits for this
    // restore.
    while (!tryLock(file.get(), kNetwork)) {
      if (heldElsewhere(file.get(), kServing)) {
        return Acquired{std::nullopt, Refusal::liveService, holderOf(folder)};
      }
      if (std::chrono::steady_clock::now() >= until) {
        return Acquired{std::nullopt, Refusal::timedOut, {}};
      }
      std::this_thread::sleep_for(kRetryPause);
    }
    if (auto tunnel = liveTunnel()) {
      return Acquired{std::nullopt, Refusal::liveService, std::move(*tunnel)};
    }
    return Acquired{NetworkStateLock(file.release(), folder), Refusal::liveService, {}};
  });
}

NetworkStateLock::Claim NetworkStateLock::keep() {
  Claim claim;
  const auto lost = [&](Refusal refusal, std::string why) {
    claim.held = false;
    claim.refusal = refusal;
    claim.why = std::move(why);
    return claim;
  };
  try {
    struct stat held {};
    if (::fstat(fd_, &held) != 0) unavailable("stat the held lock file");
    std::filesystem::path path;
    try {
      path = pathFor(folder_);
    } catch (const std::system_error& error) {
      unavailable(error.what(), error.code().value());
    }
    // A file whose name was taken again holds nothing against a second process: only the one at
    // the path does.
    struct stat there {};
    const bool same = ::lstat(path.c_str(), &there) == 0 && there.st_dev == held.st_dev &&
                      there.st_ino == held.st_ino;
    if (!same) {
      Descriptor file = openLockFile(folder_);
      if (!tryLock(file.get(), kServing)) return lost(Refusal::liveService, holderOf(folder_));
      if (!tryLock(file.get(), kNetwork)) {
        return lost(Refusal::timedOut, "a restore holds " + path.string());
      }
      ::close(std::exchange(fd_, file.release()));
      claim.remade = true;
    }
    if (auto tunnel = liveTunnel()) return lost(Refusal::liveService, std::move(*tunnel));
    return claim;
  } catch (const Unavailable& failure) {
    return lost(Refusal::unavailable, failure.why);
  }
}

NetworkStateLock::NetworkStateLock(NetworkStateLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

NetworkStateLock& NetworkStateLock::operator=(NetworkStateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

NetworkStateLock::~NetworkStateLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tesk::platform
