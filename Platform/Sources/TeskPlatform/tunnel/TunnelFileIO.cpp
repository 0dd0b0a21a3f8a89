/*
 * Wraps POSIX open, read, write, fsync and rename into whole-file helpers that turn each failing
 * call into a std::system_error carrying errno and the caller's label. readFileBytes and
 * replaceFileAtomically open and close their own descriptors. writeAllBytes works on a descriptor
 * the caller owns, and replaceFileAtomically uses it for its temporary file.
 */
#include "TeskPlatform/tunnel/TunnelFileIO.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace tesk::platform {

namespace {

// The default argument reads errno at the call, so a path that makes another system call after the
// failure must pass the saved value, as the read and rename paths do.
[[noreturn]] void fail(const char* what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

std::optional<std::string> readFileBytes(const std::filesystem::path& path, const char* openFailure,
                                         const char* readFailure) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(openFailure);
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      const int error = errno;
      ::close(fd);
      fail(readFailure, error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void writeAllBytes(int fd, const std::string& bytes, const char* writeFailure) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(writeFailure);
    }
    done += static_cast<std::size_t>(n);
  }
}

void replaceFileAtomically(const std::filesystem::path& path, const std::string& bytes,
                           const std::string& what) {
  // The temporary sits beside the target so that rename() stays within one folder. A leftover
  // ".new" from an earlier run is truncated by O_TRUNC.
  const std::filesystem::path temporary = path.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail((what + " open").c_str());
  try {
    writeAllBytes(fd, bytes, (what + " write").c_str());
    if (::fsync(fd) != 0) fail((what + " fsync").c_str());
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail((what + " rename").c_str(), error);
  }
  // Syncing the folder makes the rename itself durable. If this fails, the new file is already in
  // place when the error is thrown.
  const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) fail((what + " folder").c_str());
  const int result = ::fsync(folder);
  const int error = errno;
  ::close(folder);
  if (result != 0) fail((what + " folder fsync").c_str(), error);
}

}  // namespace tesk::platform
