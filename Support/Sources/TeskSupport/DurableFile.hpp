// Whole-file writes that survive a crash, and bounded reads of files the program keeps for itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tesk {

// A file that exists but is not ours to read: a symbolic link (never followed), a FIFO, a
// device, a socket, a folder, or more bytes than the reader's bound. Its content was not read;
// the caller decides whether to set it aside.
class UnfitFileError : public std::system_error {
 public:
  using std::system_error::system_error;
};

struct DurableWriteOptions {
  // The new file's permission bits, whatever the umask.
  mode_t mode = 0600;
  // Given: the new file's owner and group, changed after its mode is set, so that a writer
  // without CAP_FOWNER can give a file away (a set-ID bit in `mode` is then dropped).
  std::optional<uid_t> owner = std::nullopt;
  std::optional<gid_t> group = std::nullopt;
  // The temporary file beside the target is "<path><temporarySuffix>".
  std::string temporarySuffix = ".new";
};

// Replaces the file at `path` with `bytes` so that a crash leaves the old or the new file, never a
// part: a stale temporary is removed (a link there is removed, never followed), the temporary is
// created exclusively without following links, written whole, synced, renamed over `path`, and
// the folder is synced. Every failure, a failed sync included, throws std::system_error carrying
// the errno (a busy target's rename: EBUSY) and removes the temporary; `path` is then unchanged,
// except after a failed folder sync, when it may already hold the new bytes. One writer per
// path at a time: the temporary's name is fixed (so that a crash leaves one stale temporary,
// which the next write removes), and two writers of one path would remove each other's; callers
// serialise their writes of a path (each writer here owns its files alone).
void writeFileDurably(const std::filesystem::path& path, std::string_view bytes,
                      const DurableWriteOptions& options = {});

// Who may have written a file that is read for a decision of trust.
struct FileTrust {
  // Given: the owner the opened file must have.
  std::optional<uid_t> owner = std::nullopt;
  // Permission bits the opened file must not have (S_IWGRP | S_IWOTH: nobody else can write it).
  mode_t forbiddenModeBits = 0;
};

// The bytes of the regular file at `path`, at most `maxBytes`; none when nothing is there. Opens
// without following a link and without blocking (a FIFO or device neither hangs nor feeds
// endless bytes) and reads no more than the bound. Owner and mode are checked on the opened file
// against `trust`. Throws UnfitFileError for what is not a regular file within the bound or fails
// `trust`, std::system_error for any other failure (the file may be fine).
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes,
                                           const FileTrust& trust = {});

// How many copies setFileAside keeps of one file.
inline constexpr int maxFilesAside = 99;

// Renames whatever is at `path` (a link itself, not its target) to "<path>.unreadable", or
// "<path>.unreadable.<n>" for the first n from 2 to maxFilesAside that is free, and syncs the
// folder; the copy's modification time marks it as the newest: the moment it was set aside, or
// just after the newest copy's when the clock reads earlier. With every name taken it replaces
// the copy of the earliest such time that can be replaced (a folder there cannot), so the copies
// stay bounded and the newest is always kept. Returns the new name. Throws std::system_error;
// the file then stays where it is.
std::filesystem::path setFileAside(const std::filesystem::path& path);
// As above, under `name`, "<name>.2" ... "<name>.<maxFilesAside>".
std::filesystem::path setFileAside(const std::filesystem::path& path,
                                   const std::filesystem::path& name);

// Writes all of `bytes` to `fd`, retrying interrupted and short writes. Throws std::system_error
// whose text starts with `what`.
void writeAllBytes(int fd, std::string_view bytes, const std::string& what);

// Makes the folder's entries (a rename, a removal) durable. Throws std::system_error.
void syncFolder(const std::filesystem::path& folder);

}  // namespace tesk
