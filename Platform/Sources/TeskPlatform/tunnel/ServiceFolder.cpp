/*
 * Examines a path with lstat, so a symbolic link is named rather than followed, and returns a
 * sentence saying what is wrong. prepare makes the folder, runs the same check, then sets mode
 * 0700.
 */
#include "TeskPlatform/tunnel/ServiceFolder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tesk::platform {

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a file of another kind";
}

}  // namespace

std::optional<std::string> ServiceFolder::problem(const std::filesystem::path& folder) {
  struct stat st {};
  // A missing path is no problem here; prepare makes it before it checks.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return folder.string() + " cannot be examined: " + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code error;
    // The error_code keeps a failed readlink from throwing; the only effect is that the target is
    // left out of the sentence.
    const auto target = std::filesystem::read_symlink(folder, error);
    return folder.string() + " is a symbolic link" +
           (error ? std::string() : " (to " + target.string() + ")") + ", not a folder";
  }
  if (!S_ISDIR(st.st_mode)) return folder.string() + " is " + kindOf(st.st_mode) + ", not a folder";
  // Compared with the effective uid; e.g. a root service gets "belongs to uid 1000, not to root".
  if (st.st_uid != ::geteuid()) {
    return folder.string() + " belongs to uid " + std::to_string(st.st_uid) + ", not to " +
           (::geteuid() == 0 ? std::string("root") : "uid " + std::to_string(::geteuid()));
  }
  return std::nullopt;
}

std::optional<std::string> ServiceFolder::prepare(const std::filesystem::path& folder) {
  // EEXIST passes whatever is already there on to problem(), which decides whether it can serve.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return folder.string() + " cannot be made: " + std::strerror(errno);
  if (auto why = problem(folder)) return why;
  // The umask may have taken bits away from a folder made here; one an administrator opened up
  // is closed again, as StateDirectoryMode= did.
  if (::chmod(folder.c_str(), 0700) != 0)
    return folder.string() + " cannot be given mode 0700: " + std::strerror(errno);
  return std::nullopt;
}

}  // namespace tesk::platform
