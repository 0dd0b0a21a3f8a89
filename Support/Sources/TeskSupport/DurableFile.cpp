#include "TeskSupport/DurableFile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>

namespace tesk {

namespace {

[[noreturn]] void fail(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void unfit(const std::string& what, int error) {
  throw UnfitFileError(error, std::generic_category(), what);
}

// Closes on every path out; close errors of a read-only descriptor carry no news.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result: a written file's last error may only show here.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::filesystem::path folderOf(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Moves `from` to `to` unless `to` exists; false when it does. Filesystems without
// RENAME_NOREPLACE get a hard link and an unlink, which replace nothing either.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) fail("set aside " + from.string());
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    fail("set aside " + from.string());
  }
  if (::unlink(from.c_str()) != 0) fail("set aside " + from.string());
  return true;
}

}  // namespace

void writeAllBytes(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(what);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void syncFolder(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail("open folder " + folder.string());
  if (::fsync(fd.get()) != 0) fail("fsync folder " + folder.string());
}

void writeFileDurably(const std::filesystem::path& path, std::string_view bytes,
                      const DurableWriteOptions& options) {
  const std::filesystem::path temporary = path.string() + options.temporarySuffix;
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) fail("remove " + temporary.string());
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       options.mode & 07777));
  if (fd.get() < 0) fail("create " + temporary.string());
  try {
    // The mode before the owner: a writer with CAP_CHOWN but without CAP_FOWNER (the boot-time
    // restore giving resolv.conf back to a member) may no longer change a file it gave away.
    if (::fchmod(fd.get(), options.mode & 07777) != 0) fail("chmod " + temporary.string());
    if (options.owner || options.group) {
      if (::fchown(fd.get(), options.owner ? *options.owner : static_cast<uid_t>(-1),
                   options.group ? *options.group : static_cast<gid_t>(-1)) != 0) {
        fail("chown " + temporary.string());
      }
    }
    writeAllBytes(fd.get(), bytes, "write " + temporary.string());
    if (::fsync(fd.get()) != 0) fail("fsync " + temporary.string());
    if (fd.close() != 0) fail("close " + temporary.string());
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail("rename over " + path.string());
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  syncFolder(folderOf(path));
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes,
                                           const FileTrust& trust) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    // A link (ELOOP) or a socket (ENXIO) is there: not a file of ours.
    if (errno == ELOOP || errno == ENXIO) unfit(path.string() + " is no regular file", errno);
    fail("open " + path.string());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail("stat " + path.string());
  if (!S_ISREG(info.st_mode)) unfit(path.string() + " is no regular file", EINVAL);
  if ((trust.owner && info.st_uid != *trust.owner) ||
      (info.st_mode & trust.forbiddenModeBits) != 0) {
    unfit(path.string() + " has an owner or mode that cannot be trusted", EPERM);
  }
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    unfit(path.string() + " is larger than expected", EFBIG);
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read " + path.string());
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
      unfit(path.string() + " is larger than expected", EFBIG);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

namespace {

// Marks `aside` as set aside now, to the nanosecond: the modification time orders the copies
// (the kernel's own change time is coarse, and equal for copies set aside in one tick).
void stampAside(const std::filesystem::path& aside) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {now, now};
  ::utimensat(AT_FDCWD, aside.c_str(), times, AT_SYMLINK_NOFOLLOW);  // best effort
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

std::filesystem::path setFileAside(const std::filesystem::path& path) {
  // With every name taken, the copy set aside longest ago gives way.
  std::optional<std::filesystem::path> oldest;
  timespec oldestTime{};
  for (int n = 1; n <= maxFilesAside; ++n) {
    std::filesystem::path aside = path.string() + ".unreadable";
    if (n > 1) aside += "." + std::to_string(n);
    if (renameNoReplace(path, aside)) {
      stampAside(aside);
      syncFolder(folderOf(path));
      return aside;
    }
    struct stat st {};
    if (::lstat(aside.c_str(), &st) != 0) continue;
    if (!oldest || earlier(st.st_mtim, oldestTime)) {
      oldest = aside;
      oldestTime = st.st_mtim;
    }
  }
  if (!oldest) fail("set aside " + path.string(), EEXIST);
  if (::rename(path.c_str(), oldest->c_str()) != 0) fail("set aside " + path.string());
  stampAside(*oldest);
  syncFolder(folderOf(path));
  return *oldest;
}

}  // namespace tesk
