#include "TeskSupport/DurableFile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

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

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Marks `aside` as the newest copy: now, to the nanosecond, or just after `newest` when the
// clock reads earlier (stepped back since, or copies stamped ahead by hand), so the stamps keep
// the order the copies were set aside in whatever the wall clock does.
void stampAside(const std::filesystem::path& aside, const timespec& newest) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (!earlier(newest, now)) {
    now = newest;
    if (++now.tv_nsec == 1'000'000'000) {
      now.tv_nsec = 0;
      ++now.tv_sec;
    }
  }
  const timespec times[2] = {now, now};
  ::utimensat(AT_FDCWD, aside.c_str(), times, AT_SYMLINK_NOFOLLOW);  // best effort
}

}  // namespace

std::filesystem::path setFileAside(const std::filesystem::path& path) {
  return setFileAside(path, path.string() + ".unreadable");
}

std::filesystem::path setFileAside(const std::filesystem::path& path,
                                   const std::filesystem::path& name) {
  auto slot = [&](int n) {
    return n == 1 ? name : std::filesystem::path(name.string() + "." + std::to_string(n));
  };
  struct Copy {
    timespec stamp;
    std::filesystem::path path;
    bool folder;
  };
  std::vector<Copy> copies;
  timespec newest{};
  for (int n = 1; n <= maxFilesAside; ++n) {
    struct stat st {};
    if (::lstat(slot(n).c_str(), &st) != 0) continue;
    copies.push_back({st.st_mtim, slot(n), S_ISDIR(st.st_mode)});
    if (earlier(newest, st.st_mtim)) newest = st.st_mtim;
  }
  auto settle = [&](const std::filesystem::path& aside) {
    stampAside(aside, newest);
    syncFolder(folderOf(path));
    return aside;
  };
  for (int n = 1; n <= maxFilesAside; ++n) {
    if (renameNoReplace(path, slot(n))) return settle(slot(n));
  }
  // Every name is taken: the copy set aside longest ago gives way. A name that cannot be
  // replaced (a folder someone made there) is passed by, so it never stops every later copy.
  std::sort(copies.begin(), copies.end(),
            [](const Copy& a, const Copy& b) { return earlier(a.stamp, b.stamp); });
  for (const Copy& copy : copies) {
    if (copy.folder) continue;
    if (::rename(path.c_str(), copy.path.c_str()) == 0) return settle(copy.path);
    if (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST &&
        errno != EBUSY) {
      fail("set aside " + path.string());
    }
  }
  fail("set aside " + path.string(), EEXIST);
}

}  // namespace tesk
