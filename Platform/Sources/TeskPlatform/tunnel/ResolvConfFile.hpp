// Replaces resolv.conf with the tunnel's resolvers and puts the original back afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "TeskPlatform/tunnel/ResolverSetup.hpp"

namespace tesk::platform {

// Install keeps what stood before in our file's own comment lines, and in the state folder: a
// file's bytes (`backupName`), and beside them (`originalName`, JSON) its kind with what undo needs
// to put it back exactly: a file's mode, owner, group and the bytes' SHA-256; a symbolic link's
// target; or that there was none. Then it writes our file beside resolv.conf and renames it over (a
// symbolic link is replaced, not written through). Where the rename fails with EBUSY (a file
// bind-mounted over resolv.conf) our content is written in place instead. Undo puts the original
// back only while the file still holds exactly what we wrote (compared by SHA-256): a file another
// program rewrote meanwhile is left alone. The files are read only as regular files of at most 1
// MiB, never through a link; undo fails (EIO) on a damaged backup, keeping one whose bytes differ
// in place for repair and setting aside (".unreadable") one that is no such file. Install refuses
// (EEXIST) while a backup an earlier undo did not put back is still there. Throws
// std::system_error.
class ResolvConfFile {
 public:
  static constexpr const char* backupName = "resolv.conf.backup";
  static constexpr const char* originalName = "resolv.conf.original.json";
  static constexpr const char* unrecordedName = "resolv.conf.unrecorded";

  ResolvConfFile(std::filesystem::path path, std::filesystem::path stateFolder);

  // The file's text for these resolvers.
  static std::string contentFor(const std::vector<std::string>& servers);

  void install(const std::vector<std::string>& servers, const ResolverSetup::RecordSink& record);
  void undo(const Json::Value& record);
  // For a lost record: when the file is one we wrote (our header line), puts back what stood
  // before as undo does, mode and owner included: what our file's own comment lines name, or
  // else what the state folder keeps (a backup of the earlier release, bytes alone, comes back
  // 0644 and root's); then removes the backup. A file of ours that nothing names a predecessor
  // of is moved into the state folder (`unrecordedName`), leaving no resolv.conf. A file that is
  // not ours is left as it is, and its backup removed.
  void undoWithoutRecord();
  // Whether undoWithoutRecord() has anything to do: a file of ours, or a backup.
  bool hasUnrecorded() const;
  // Whether `record` has the fields undo reads, each of its kind.
  static bool isRecord(const Json::Value& record);

 private:
  // Puts back what `record` describes at `path`; a file's bytes are `bytes`, or else the
  // backup's.
  void putBack(const Json::Value& record, const std::filesystem::path& path,
               const std::optional<std::string>& bytes);
  // What our file's comment lines say stood before it, checked; none when it is not ours or
  // they are missing or damaged.
  struct Previous {
    Json::Value record;
    std::optional<std::string> bytes;
  };
  std::optional<Previous> previousInFile() const;
  // Removes the backup and the record of the original.
  void forgetBackup();
  // The record of the original kept beside the backup; none when there is none, or when it
  // cannot be read (it is then set aside).
  std::optional<Json::Value> readOriginal() const;
  bool isOurs() const;

  std::filesystem::path path_;
  std::filesystem::path stateFolder_;
};

}  // namespace tesk::platform
