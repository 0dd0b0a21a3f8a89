// Replaces resolv.conf with the tunnel's resolvers and puts the original back afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

#include "TeskPlatform/tunnel/ResolverSetup.hpp"

namespace tesk::platform {

// Install keeps a backup of the original in the state folder (a file's bytes, mode and owner;
// a symbolic link's target; or that there was none), then writes our file beside it and renames
// it over (a symbolic link is replaced, not written through). Where the rename fails with EBUSY
// (a file bind-mounted over resolv.conf) our content is written in place instead. Undo puts the
// original back only while the file still holds exactly what we wrote (compared by SHA-256): a
// file another program rewrote meanwhile is left alone. The files are read only as regular files
// of at most 1 MiB, never through a link; undo fails (EIO) on a damaged backup, keeping one whose
// bytes differ in place for repair and setting aside (".unreadable") one that is no such file.
// Install refuses (EEXIST) while a backup an earlier undo did not put back is still there.
// Throws std::system_error.
class ResolvConfFile {
 public:
  static constexpr const char* backupName = "resolv.conf.backup";

  ResolvConfFile(std::filesystem::path path, std::filesystem::path stateFolder);

  // The file's text for these resolvers.
  static std::string contentFor(const std::vector<std::string>& servers);

  void install(const std::vector<std::string>& servers, const ResolverSetup::RecordSink& record);
  void undo(const Json::Value& record);
  // For a lost record: when the file is one we wrote (our header line) and a backup is there,
  // puts the backup back (mode 0644, root's) and removes it; a file that is not ours is left
  // as it is, and its backup removed. Throws EIO when the file is ours but there is no backup to
  // put back (what stood before, a link or no file, was only in the record).
  void undoWithoutRecord();

 private:
  std::filesystem::path path_;
  std::filesystem::path stateFolder_;
};

}  // namespace tesk::platform
