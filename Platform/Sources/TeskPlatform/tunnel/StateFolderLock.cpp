#include "TeskPlatform/tunnel/StateFolderLock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tesk::platform {

namespace {

// The bytes of the lock file that stand for the two locks.
constexpr off_t kServing = 0;
constexpr off_t kNetwork = 1;

// How often a bounded wait tries again: the locks give no event when they come free, and a
// wait happens only at a start that met a restore (rare, and short against any patience).
constexpr auto kRetryPause = std::chrono::milliseconds(10);

// The lock file's descriptor, closed (which lets go of its locks) unless released.
class LockFile {
 public:
  explicit LockFile(const std::filesystem::path& folder) {
    const auto path = folder / StateFolderLock::fileName;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  }
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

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
  throw std::system_error(errno, std::generic_category(), "lock the state folder");
}

// Whether another open file description holds the lock of `byte` (this one's own never
// conflicts).
bool heldElsewhere(int fd, off_t byte) {
  struct flock probe = byteLock(byte);
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0)
    throw std::system_error(errno, std::generic_category(), "test the state folder's lock");
  return probe.l_type != F_UNLCK;
}

}  // namespace

StateFolderLock::Acquired StateFolderLock::forService(const std::filesystem::path& folder,
                                                      std::chrono::milliseconds patience) {
  LockFile file(folder);
  if (!tryLock(file.fd(), kServing)) return Acquired{std::nullopt, Refusal::liveService};
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!tryLock(file.fd(), kNetwork)) {
    if (std::chrono::steady_clock::now() >= until) return Acquired{std::nullopt, Refusal::timedOut};
    std::this_thread::sleep_for(kRetryPause);
  }
  return Acquired{StateFolderLock(file.release()), Refusal::liveService};
}

StateFolderLock::Acquired StateFolderLock::forRestore(const std::filesystem::path& folder,
                                                      std::chrono::milliseconds patience) {
  LockFile file(folder);
  const auto until = std::chrono::steady_clock::now() + patience;
  // A serving process holds both locks, a restore only the second. A service that has taken
  // the first and waits for the second has not touched anything yet: it waits for this restore.
  while (!tryLock(file.fd(), kNetwork)) {
    if (heldElsewhere(file.fd(), kServing)) return Acquired{std::nullopt, Refusal::liveService};
    if (std::chrono::steady_clock::now() >= until) return Acquired{std::nullopt, Refusal::timedOut};
    std::this_thread::sleep_for(kRetryPause);
  }
  return Acquired{StateFolderLock(file.release()), Refusal::liveService};
}

StateFolderLock::StateFolderLock(StateFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

StateFolderLock& StateFolderLock::operator=(StateFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StateFolderLock::~StateFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tesk::platform
