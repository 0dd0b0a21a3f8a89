// Replaces resolv.conf with the tunnel's resolvers and puts the original back afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "TeskPlatform/tunnel/NetworkStateLock.hpp"
#include "TeskPlatform/tunnel/ResolverSetup.hpp"

namespace tesk::platform {

// Install keeps what stood before in our file's own comment lines, and in the state folder: a
// file's bytes (`backupName`), and beside them (`originalName`, JSON) its kind with what undo needs
// to put it back exactly: a file's mode, owner, group and the bytes' SHA-256; a symbolic link's
// target; or that there was none. Then it writes our file beside resolv.conf and renames it over (a
// symbolic link is replaced, not written through). Where the rename fails with EBUSY (a file
// bind-mounted over resolv.conf) our content is written in place instead.
//
// Every undo judges what it finds alike (judge()): a regular file that begins with our header line
// is ours, exactly as written or edited since (an admin's lines added, ours changed), and so is one
// whose bytes are those the journal recorded (an earlier release's, with no header); anything else
// is another program's and is left as it is. Ours goes, and what stood before comes back; an
// edited file is first copied into the state folder (`editedName`, numbered like the copies of
// unreadable files) and logged, so none of its lines is lost. The backup and its record are removed
// only once what stood before is back, or when another program's file has taken our place; the
// backup is then first set aside (`keptName`, numbered alike) and logged, so the member's file is
// never lost. Copies are written under a fresh name before they are numbered. The
// files are read only as regular files of at most 1 MiB, never through a link; undo fails (EIO) on
// a damaged backup, keeping one whose bytes differ in place for repair and setting aside
// (".unreadable") one that is no such file. Install refuses (EEXIST) while a backup an earlier undo
// did not put back is still there. Throws std::system_error.
//
// resolv.conf may be shared by network namespaces (unless /etc/netns/NAME/resolv.conf is
// there), each with its own lock (NetworkStateLock). Our file names the namespace it was
// written from in one more comment line; an undo in another namespace whose lock is held there
// (its service still runs, or a restore of its own is under way) leaves that file, the state
// folder's backup and record alone and logs why: the tunnel it serves is that namespace's to
// undo. Once no one holds that lock, or for a file that names no namespace (an earlier
// release's), every undo judges it as above.
//
// The file says so itself, too: the process that installed it holds a read lock (an open file
// description lock) on it for as long as it stands (install() returns that descriptor), seen
// from every namespace that sees the file, whatever /run it has, and gone with the holder or
// with the file when another program replaces it. A file of ours that another open file
// description holds a lock on is left alone as above.
class ResolvConfFile {
 public:
  static constexpr const char* backupName = "resolv.conf.backup";
  static constexpr const char* originalName = "resolv.conf.original.json";
  static constexpr const char* unrecordedName = "resolv.conf.unrecorded";
  static constexpr const char* editedName = "resolv.conf.edited";
  // The member's file that stood before the tunnel, when another program's took our place.
  static constexpr const char* keptName = "resolv.conf.before-tunnel";
  // What undo returns for a live tunnel's file that names no namespace.
  static constexpr const char* unnamedNamespace = "(not named)";

  // `lockFolder`: where the namespaces' locks are (NetworkStateLock::runFolder). `ownHold`: the
  // descriptor install() returned to this process, or -1; its lock is not another's.
  ResolvConfFile(std::filesystem::path path, std::filesystem::path stateFolder,
                 std::filesystem::path lockFolder = NetworkStateLock::runFolder, int ownHold = -1);

  // The file's text for these resolvers.
  static std::string contentFor(const std::vector<std::string>& servers);

  // Returns the descriptor that holds our file's lock (the caller's to close once the file is
  // undone), or -1 when it could not be taken (logged; the file stays in place).
  [[nodiscard]] int install(const std::vector<std::string>& servers,
                            const ResolverSetup::RecordSink& record);
  // Returns the namespace whose live tunnel the file was left to; empty when undone.
  std::string undo(const Json::Value& record);
  // Whether the file `record` describes stands as it was written and another open file
  // description holds it: the live tunnel that wrote it, so whatever journals it is that
  // tunnel's.
  bool heldAsWritten(const Json::Value& record) const;
  // For a lost record: when the file is ours, puts back what stood before as undo does, mode and
  // owner included: what our file's own comment lines name, or else what the state folder keeps
  // (a backup of the earlier release, bytes alone, comes back 0644 and root's); then removes the
  // backup. A file of ours that nothing names a predecessor of is moved into the state folder
  // (`unrecordedName`, numbered), leaving no resolv.conf, and the log says why. A file that is
  // not ours is left as it is, and its backup removed.
  std::string undoWithoutRecord();
  // Whether undoWithoutRecord() has anything to do: a file of ours (edited or not, another
  // namespace's live tunnel's included), or a backup.
  bool hasUnrecorded() const;
  // Whether `record` has the fields undo reads, each of its kind.
  static bool isRecord(const Json::Value& record);

 private:
  // What our file's comment lines say stood before it: the record, and a file's bytes unless they
  // were too many to keep there (then only the state folder's backup has them).
  struct Previous {
    Json::Value record;
    std::optional<std::string> bytes;
  };
  // What stands at `path`: another program's (or nothing), our file as we wrote it, or our
  // file edited since. Ours is known by its header line; whether it is as written, by the hash
  // in `record` (the journal's record of its writing) when there is one, else by its form (our
  // header, our resolvers, our intact comment lines and nothing else). Ours (edited or not)
  // written from another namespace whose lock is held, or held by another open file description,
  // is `liveElsewhere`.
  struct Reading {
    enum class Owner { others, ours, edited, liveElsewhere };
    Owner owner = Owner::others;
    std::string writer;                // the namespace ours names, when it names one
    std::string bytes;                 // ours or edited: the file as it stands
    std::optional<Previous> previous;  // what our lines name, when they are intact
    std::string unusable;              // why our lines name nothing, when they do not
  };
  Reading judge(const std::filesystem::path& path, const Json::Value* record) const;
  // Says that `reading` (liveElsewhere) is left to the namespace that wrote it, and returns
  // that namespace.
  static std::string leaveToItsNamespace(const Reading& reading);
  // Puts back what `record` describes at `path`; a file's bytes are `bytes`, or else the
  // backup's. `beforeChange` runs once what goes back is known to be at hand, before anything
  // at `path` changes.
  void putBack(const Json::Value& record, const std::filesystem::path& path,
               const std::optional<std::string>& bytes, const std::function<void()>& beforeChange);
  // Takes the lock on our file at path_ if it holds `content`; returns its descriptor or -1.
  int hold(const std::string& content) const;
  // Whether another open file description than ownHold_'s holds a lock on the file at `path`.
  bool heldLive(const std::filesystem::path& path) const;
  // Copies an edited file of ours into the state folder and says so.
  void keepEdited(const Reading& reading) const;
  // Writes `bytes` into the state folder as `name`, numbered; returns the copy's path.
  std::filesystem::path setCopyAside(const std::string& bytes, const char* name) const;
  // Sets the backup aside as `keptName`, numbered; none when there is no backup.
  std::optional<std::filesystem::path> keepBackupAside();
  // Moves our file, of `bytes`, into the state folder (`unrecordedName`, numbered), leaving none.
  std::filesystem::path moveOursAside(const std::string& bytes);
  // Removes the backup and the record of the original.
  void forgetBackup();
  // The record of the original kept beside the backup; none when there is none, or when it
  // cannot be read (it is then set aside).
  std::optional<Json::Value> readOriginal() const;

  std::filesystem::path path_;
  std::filesystem::path stateFolder_;
  std::filesystem::path lockFolder_;
  int ownHold_ = -1;
};

}  // namespace tesk::platform
