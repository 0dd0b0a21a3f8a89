/*
 * Creates and checks the demo's private state folder, then replaces files in it by writing a
 * sibling ".new" file, syncing it and renaming it over the target. Each failure throws a
 * std::runtime_error whose message fail prefixes.
 */
#include "TeskDemo/DemoStateFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tesk::demo {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("demo state folder: " + what);
}

}  // namespace

DemoStateFolder::DemoStateFolder(std::filesystem::path path) : path_(std::move(path)) {
  // EEXIST is tolerated so an existing folder passes on to the checks; lstat does not follow
  // links, so a symbolic link fails S_ISDIR.
  if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot make " + path_.string());
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) fail("cannot read " + path_.string());
  if (!S_ISDIR(info.st_mode)) fail(path_.string() + " is not a folder");
  if (info.st_uid != ::geteuid()) fail(path_.string() + " belongs to another user");
  // 077 keeps the group and other bits: mode 0750 leaves 050 and is refused.
  if ((info.st_mode & 077) != 0) fail(path_.string() + " is open to others (needs mode 0700)");
}

void DemoStateFolder::write(const std::string& name, const std::string& text) const {
  const std::filesystem::path target = path_ / name;
  const std::filesystem::path temporary = path_ / (name + ".new");
  ::unlink(temporary.c_str());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write " + name);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Zero or a non-EINTR error ends the loop short; complete then reports the shortfall.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // The bytes reach the disk before the rename, so the new name never points at a partial file.
  const bool complete = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!complete || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    fail("cannot write " + name);
  }
}

void DemoStateFolder::remove(const std::string& name) const noexcept {
  ::unlink((path_ / name).c_str());
}

}  // namespace tesk::demo
