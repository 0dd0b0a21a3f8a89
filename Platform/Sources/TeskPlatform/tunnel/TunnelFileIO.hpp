// Whole-file reads and full writes on a descriptor for the tunnel's state and resolver files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tesk::platform {

// The bytes of the file at `path`; none when it does not exist. Failing to open it throws
// std::system_error named `openFailure`, failing to read it one named `readFailure`; an
// interrupted read is retried.
std::optional<std::string> readFileBytes(const std::filesystem::path& path, const char* openFailure,
                                         const char* readFailure);

// Writes all of `bytes` to `fd`, retrying interrupted and short writes; a failure throws
// std::system_error named `writeFailure`.
void writeAllBytes(int fd, const std::string& bytes, const char* writeFailure);

// Replaces the file at `path` with `bytes` (mode 0600) so that a crash leaves the old or the new
// file, never a part: written beside as "<path>.new", synced, renamed over, folder synced.
// Throws std::system_error whose text starts with `what`.
void replaceFileAtomically(const std::filesystem::path& path, const std::string& bytes,
                           const std::string& what);

}  // namespace tesk::platform
