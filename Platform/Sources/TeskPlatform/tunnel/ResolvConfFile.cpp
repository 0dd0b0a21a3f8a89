#include "TeskPlatform/tunnel/ResolvConfFile.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/DurableFile.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {

namespace {

using crypto::sha256Hex;

constexpr const char* temporarySuffix = ".teskvpn-new";
// A copy is written as "<name>.pending.XXXXXX" before it is numbered.
constexpr const char* pendingInfix = ".pending";

Log& log() {
  static Log instance("TeskVPN", "tunnel-network");
  return instance;
}

[[noreturn]] void fail(const char* what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

// A resolver file or its backup is a few lines; anything far larger is not one.
constexpr std::size_t maxFileBytes = 1024 * 1024;

// The regular file's bytes; none when it does not exist. Throws UnfitFileError for a link, a
// FIFO, a device or an oversize file.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  return readRegularFile(path, maxFileBytes);
}

// Writes `bytes` over the content of the existing file at `path`, keeping its inode (a bind
// mount's target).
void writeInPlace(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail("open resolv.conf");
  try {
    writeAllBytes(fd, bytes, "write resolv.conf");
    if (::fsync(fd) != 0) fail("fsync resolv.conf");
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail("close resolv.conf");
}

std::filesystem::path temporaryFor(const std::filesystem::path& path) {
  return path.string() + temporarySuffix;
}

// Opens the regular file at `path` to look at or take its locks, never through a link and
// without blocking on a FIFO; -1 when there is no such file.
int openForLock(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sameFile(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Whether an open file description other than `own`'s (-1: none) holds a lock on the file at
// `path`. Asked through `own` when it is that file: its own lock never conflicts with itself.
bool lockedByAnother(const std::filesystem::path& path, int own) {
  const int fd = openForLock(path);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const int asked = own >= 0 && sameFile(own, fd) ? own : fd;
  const int result = ::fcntl(asked, F_OFD_GETLK, &probe);
  const int error = errno;
  ::close(fd);
  if (result != 0) fail("test the lock of resolv.conf", error);
  return probe.l_type != F_UNLCK;
}

// Writes `bytes` to a file of a name no other file has in `folder` (`prefix` and a random
// suffix), synced, and returns its path: whatever stands at any fixed name there is never in
// the way.
std::filesystem::path writeFreshFile(const std::filesystem::path& folder, const std::string& prefix,
                                     const std::string& bytes) {
  std::string name = (folder / (prefix + ".XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail("create a copy of resolv.conf");
  try {
    writeAllBytes(fd, bytes, "write a copy of resolv.conf");
    if (::fsync(fd) != 0) fail("fsync a copy of resolv.conf");
  } catch (...) {
    ::close(fd);
    ::unlink(name.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(name.c_str());
    fail("close a copy of resolv.conf", error);
  }
  return name;
}

}  // namespace

ResolvConfFile::ResolvConfFile(std::filesystem::path path, std::filesystem::path stateFolder,
                               std::filesystem::path lockFolder, int ownHold)
    : path_(std::move(path)),
      stateFolder_(std::move(stateFolder)),
      lockFolder_(std::move(lockFolder)),
      ownHold_(ownHold) {}

std::string ResolvConfFile::contentFor(const std::vector<std::string>& servers) {
  std::string text =
      "# Written by TeskVPN while its tunnel is up; the previous file returns when it goes "
      "down.\n";
  for (const std::string& server : servers) text += "nameserver " + server + "\n";
  return text;
}

namespace {

// The comment lines of our file that say what stood before it: the record (kind, a link's
// target, a file's mode, owner, group and hash) as one line of JSON, and a file's bytes in
// base64 over lines short enough for any resolver's line buffer.
constexpr std::string_view previousTag = "# teskvpn-previous: ";
// The line before them that names the network namespace the file was written from
// (NetworkStateLock::namespaceIdentity).
constexpr std::string_view namespaceTag = "# teskvpn-namespace: ";
constexpr std::string_view previousBytesTag = "# teskvpn-previous-bytes: ";
constexpr std::size_t base64PerLine = 64;
// Larger earlier files are kept in the state folder alone: ours must stay well within the bound
// that a file is read to (maxFileBytes), or it would no longer be known as ours.
constexpr std::size_t maxBytesInFile = 256 * 1024;

// The line that names this thread's network namespace; none when its identity cannot be read (the
// file is then judged as an earlier release's).
std::string namespaceLine() {
  try {
    return std::string(namespaceTag) + NetworkStateLock::namespaceIdentity() + "\n";
  } catch (const std::system_error& error) {
    log().error("resolv.conf names no network namespace: ", error.what());
    return {};
  }
}

std::string previousLines(const Json::Value& original, const std::optional<std::string>& bytes) {
  std::string text = std::string(previousTag) + JsonWriter::write(original) + "\n";
  if (!bytes || bytes->size() > maxBytesInFile) return text;
  const std::string encoded = crypto::base64Encode(*bytes);
  for (std::size_t at = 0; at < encoded.size(); at += base64PerLine) {
    text += std::string(previousBytesTag) + encoded.substr(at, base64PerLine) + "\n";
  }
  return text;
}

}  // namespace

int ResolvConfFile::install(const std::vector<std::string>& servers,
                            const ResolverSetup::RecordSink& record) {
  // A backup still there was never put back (a restore that failed): it may be the member's
  // only copy of their file, so it is never overwritten.
  const std::filesystem::path backup = stateFolder_ / backupName;
  struct stat st {};
  for (const std::filesystem::path& earlier : {backup, stateFolder_ / originalName}) {
    if (::lstat(earlier.c_str(), &st) == 0) {
      fail("an earlier resolv.conf backup is not restored", EEXIST);
    }
    if (errno != ENOENT) fail("stat resolv.conf backup");
  }
  Json::Value state(Json::objectValue);
  state["backend"] = "resolv.conf";
  state["path"] = path_.string();
  std::optional<std::string> originalBytes;
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) fail("stat resolv.conf");
    state["kind"] = "missing";
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(path_, error);
    if (error) fail("read resolv.conf link", error.value());
    state["kind"] = "link";
    state["target"] = target.string();
  } else if (S_ISREG(st.st_mode)) {
    originalBytes = readFile(path_);
    if (!originalBytes) fail("read resolv.conf", ENOENT);
    state["kind"] = "file";
    state["mode"] = static_cast<Json::UInt>(st.st_mode & 07777);
    state["uid"] = static_cast<Json::UInt>(st.st_uid);
    state["gid"] = static_cast<Json::UInt>(st.st_gid);
    state["backupHash"] = sha256Hex(*originalBytes);
  } else {
    fail("resolv.conf is no file or link", EINVAL);
  }

  Json::Value original(Json::objectValue);
  for (const char* field : {"kind", "target", "mode", "uid", "gid", "backupHash"}) {
    if (state.isMember(field)) original[field] = state[field];
  }
  // What stood before goes into our own file too: the state folder may be cleared while ours is
  // in place (an admin's clean-up after a crash), and ours must always be undoable.
  const std::string content =
      contentFor(servers) + namespaceLine() + previousLines(original, originalBytes);
  state["hash"] = sha256Hex(content);
  state["method"] = "replace";
  // Recorded before the backup is written: undo then removes a backup whatever point a kill
  // interrupted, so none is ever left without a record. What stood before is kept beside the
  // backup too, before our file goes in: an undo that has lost the record puts it back from
  // there.
  record(state);
  writeFileDurably(stateFolder_ / originalName, JsonWriter::write(original), {.mode = 0600});
  if (originalBytes) writeFileDurably(backup, *originalBytes, {.mode = 0600});
  try {
    writeFileDurably(path_, content, {.mode = 0644, .temporarySuffix = temporarySuffix});
  } catch (const std::system_error& error) {
    if (error.code().value() != EBUSY) throw;
    // A bind mount over the file: only its content can change.
    state["method"] = "inPlace";
    record(state);
    writeInPlace(path_, content);
  }
  return hold(content);
}

int ResolvConfFile::hold(const std::string& content) const {
  const int fd = openForLock(path_);
  if (fd < 0) {
    log().error("resolv.conf is not held: what is in place is no file of ours");
    return -1;
  }
  // Only the file as written: one that another program put there since is not ours to hold.
  std::string now(content.size() + 1, '\0');
  const ssize_t got = ::pread(fd, now.data(), now.size(), 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  const bool asWritten =
      got == static_cast<ssize_t>(content.size()) && now.compare(0, content.size(), content) == 0;
  if (asWritten && ::fcntl(fd, F_OFD_SETLK, &lock) == 0) return fd;
  const int error = errno;
  ::close(fd);
  log().error("resolv.conf is not held (",
              asWritten ? std::strerror(error) : "another program replaced it",
              "): an undo that cannot see this service's lock may put back what stood before");
  return -1;
}

namespace {

// Whether `path` already holds what undo puts back: an undo cut short after putting it back,
// before it forgot the backup and the journal, leaves it so; that is no other program's doing.
bool alreadyPutBack(const Json::Value& record, const std::filesystem::path& path,
                    const struct stat& st) {
  const std::string kind = record["kind"].asString();
  if (kind == "link") {
    std::error_code error;
    return S_ISLNK(st.st_mode) &&
           std::filesystem::read_symlink(path, error).string() == record["target"].asString() &&
           !error;
  }
  if (kind == "file") {
    if (!S_ISREG(st.st_mode) || !record.isMember("backupHash")) return false;
    try {
      return sha256Hex(readFile(path).value_or("")) == record["backupHash"].asString();
    } catch (const UnfitFileError&) {
      return false;  // over the bound, or no regular file since the lstat: not what we put back
    }
  }
  return false;
}

// Whether the regular file at `path` holds `bytes`.
bool holds(const std::filesystem::path& path, const std::string& bytes) {
  try {
    return readFile(path) == bytes;
  } catch (const UnfitFileError&) {
    return false;
  }
}

// The header line of every file we write (contentFor): how a file of ours is known without the
// record of its writing.
std::string ourHeader() {
  const std::string content = ResolvConfFile::contentFor({});
  return content.substr(0, content.find('\n') + 1);
}

// What a file that begins with our header says in our comment lines.
struct OurLines {
  // Nothing but what we write: the header, our resolvers, then our comment lines, intact (or
  // none, as the earlier release wrote it).
  bool asWritten = false;
  std::optional<Json::Value> record;
  // A file's bytes; none for another kind, or for a file too large to be kept in ours.
  std::optional<std::string> bytes;
  std::string unusable;  // why the lines name nothing
  // The namespace our line names; none without one, or with one that is damaged or twice there.
  std::optional<std::string> writer;
};

OurLines readOurLines(const std::string& live, const std::filesystem::path& path) {
  OurLines lines;
  enum class Part { header, resolvers, writer, record, bytes } part = Part::header;
  bool asWritten = live.ends_with('\n');
  std::optional<std::string> json;
  std::string encoded;
  bool twoRecords = false;
  int writers = 0;
  for (std::size_t at = 0; at < live.size();) {
    const std::size_t end = std::min(live.find('\n', at), live.size());
    const std::string_view line(live.data() + at, end - at);
    at = end + 1;
    if (part == Part::header) {
      part = Part::resolvers;  // the caller knows it for ours
    } else if (line.starts_with(namespaceTag)) {
      const std::string_view identity = line.substr(namespaceTag.size());
      if (NetworkStateLock::isIdentity(identity)) lines.writer = std::string(identity);
      asWritten = asWritten && part == Part::resolvers && lines.writer;
      ++writers;
      part = Part::writer;
    } else if (line.starts_with(previousTag)) {
      twoRecords = twoRecords || json.has_value();
      json = std::string(line.substr(previousTag.size()));
      asWritten = asWritten && (part == Part::resolvers || part == Part::writer);
      part = Part::record;
    } else if (line.starts_with(previousBytesTag)) {
      encoded += line.substr(previousBytesTag.size());
      asWritten = asWritten && (part == Part::record || part == Part::bytes);
      part = Part::bytes;
    } else {
      asWritten = asWritten && part == Part::resolvers && line.starts_with("nameserver ");
    }
  }
  if (writers > 1) lines.writer.reset();
  if (twoRecords) {
    lines.unusable = "it holds two records of what stood before";
    return lines;
  }
  if (!json) {
    // The earlier release wrote no such lines: its file, as it wrote it, is ours unchanged.
    lines.asWritten = asWritten;
    lines.unusable = "nothing says what stood before it";
    return lines;
  }
  Json::Value record;
  try {
    record = JsonReader().parseObject(*json).raw();
  } catch (const JsonError& error) {
    lines.unusable =
        std::string("its record of what stood before is unreadable (") + error.what() + ")";
    return lines;
  }
  record["backend"] = "resolv.conf";
  record["path"] = path.string();
  if (!ResolvConfFile::isRecord(record)) {
    lines.unusable = "its record of what stood before has fields of the wrong kind";
    return lines;
  }
  if (record["kind"].asString() == "file") {
    // No bytes lines for a file that had bytes: it was larger than ours keeps (maxBytesInFile).
    const bool keptElsewhere = encoded.empty() && record["backupHash"].asString() != sha256Hex("");
    if (!keptElsewhere) {
      const auto bytes = crypto::base64Decode(encoded);
      if (!bytes) {
        lines.unusable = "the earlier file's bytes kept in it are damaged";
        return lines;
      }
      lines.bytes = std::string(bytes->begin(), bytes->end());
      if (sha256Hex(*lines.bytes) != record["backupHash"].asString()) {
        lines.bytes.reset();
        lines.unusable = "the earlier file's bytes kept in it do not match their hash";
        return lines;
      }
    }
  }
  lines.record = std::move(record);
  lines.asWritten = asWritten;
  return lines;
}

}  // namespace

ResolvConfFile::Reading ResolvConfFile::judge(const std::filesystem::path& path,
                                              const Json::Value* record) const {
  Reading reading;
  std::optional<std::string> live;
  try {
    live = readFile(path);
  } catch (const UnfitFileError&) {
    return reading;  // a link (resolved's own, or the member's), or no file of ours
  }
  if (!live) return reading;
  const bool hashed = record && (*record)["hash"].isString();
  const bool matchesJournal = hashed && sha256Hex(*live) == (*record)["hash"].asString();
  if (!live->starts_with(ourHeader())) {
    // Byte for byte what the journal says this tunnel wrote (an earlier release wrote no header
    // line): ours all the same.
    if (!matchesJournal) return reading;
    reading.owner = heldLive(path) ? Reading::Owner::liveElsewhere : Reading::Owner::ours;
    reading.bytes = std::move(*live);
    return reading;
  }
  OurLines lines = readOurLines(*live, path);
  if (lines.record) reading.previous = Previous{std::move(*lines.record), std::move(lines.bytes)};
  reading.unusable = std::move(lines.unusable);
  const bool asWritten = hashed ? matchesJournal : lines.asWritten;
  reading.owner = asWritten ? Reading::Owner::ours : Reading::Owner::edited;
  reading.bytes = std::move(*live);
  // Another namespace's, whose lock is held: its service (or its own restore) puts back what
  // stood before, when its tunnel ends.
  if (lines.writer) {
    reading.writer = std::move(*lines.writer);
    if (NetworkStateLock::heldInAnotherNamespace(reading.writer, lockFolder_)) {
      reading.owner = Reading::Owner::liveElsewhere;
    }
  }
  // The file's own lock says so too, wherever the namespace's lock cannot be seen (another /run)
  // or was taken away (its file removed).
  if (reading.owner != Reading::Owner::liveElsewhere && heldLive(path)) {
    reading.owner = Reading::Owner::liveElsewhere;
  }
  return reading;
}

bool ResolvConfFile::heldLive(const std::filesystem::path& path) const {
  return lockedByAnother(path, ownHold_);
}

bool ResolvConfFile::heldAsWritten(const Json::Value& record) const {
  const std::filesystem::path path = record["path"].asString();
  std::optional<std::string> live;
  try {
    live = readFile(path);
  } catch (const UnfitFileError&) {
    return false;
  }
  return live && record["hash"].isString() && sha256Hex(*live) == record["hash"].asString() &&
         heldLive(path);
}

std::string ResolvConfFile::leaveToItsNamespace(const Reading& reading) {
  // A file of an earlier release names no namespace; its holder still lives somewhere.
  const std::string writer = reading.writer.empty() ? unnamedNamespace : reading.writer;
  log().notice("resolv.conf is the live tunnel's of network namespace ", writer,
               ", which wrote it and still holds it: it stays as it is, with the backup of what "
               "stood before, until that tunnel's service puts it back");
  return writer;
}

std::string ResolvConfFile::undo(const Json::Value& record) {
  const std::filesystem::path path = record["path"].asString();
  const Reading reading = judge(path, &record);
  if (reading.owner == Reading::Owner::liveElsewhere) {
    return leaveToItsNamespace(reading);
  }
  ::unlink(temporaryFor(path).c_str());
  if (reading.owner == Reading::Owner::others) {
    // Another program's file has taken our place (or ours never went in): what stood before
    // cannot come back over it, and the backup goes so that later starts are not refused; when
    // it is not what stands there, it is set aside first, the member's only copy of it.
    struct stat st {};
    const bool back = ::lstat(path.c_str(), &st) == 0 ? alreadyPutBack(record, path, st)
                                                      : record["kind"].asString() == "missing";
    if (record.isMember("hash") && !back) {
      const auto kept = keepBackupAside();
      log().notice("resolv.conf was changed by another program; it stays as it is",
                   kept ? ", and the file that stood before the tunnel is kept as " : "",
                   kept ? kept->string() : "");
    }
    forgetBackup();
    return {};
  }
  putBack(record, path, std::nullopt, [&] {
    if (reading.owner == Reading::Owner::edited) keepEdited(reading);
  });
  forgetBackup();
  return {};
}

void ResolvConfFile::putBack(const Json::Value& record, const std::filesystem::path& path,
                             const std::optional<std::string>& kept,
                             const std::function<void()>& beforeChange) {
  const std::filesystem::path backup = stateFolder_ / backupName;
  const std::string kind = record["kind"].asString();
  if (kind == "missing") {
    beforeChange();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("remove resolv.conf");
  } else if (kind == "link") {
    beforeChange();
    const std::string target = record["target"].asString();
    const std::filesystem::path temporary = temporaryFor(path);
    if (::symlink(target.c_str(), temporary.c_str()) != 0) fail("link resolv.conf");
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      fail("replace resolv.conf", error);
    }
    syncFolder(path.parent_path());
  } else if (kind == "file") {
    std::optional<std::string> bytes = kept;
    try {
      if (!bytes) bytes = readFile(backup);
    } catch (const UnfitFileError& error) {
      // Planted or damaged: kept aside for whoever looks, and never written through.
      const auto aside = setFileAside(backup);
      log().error("Unreadable resolv.conf backup set aside as ", aside.string(), ": ",
                  error.what());
      fail("resolv.conf backup unreadable", EIO);
    }
    if (!bytes) {
      // The backup is gone with the state folder's files while ours is in place: our file's
      // own copy stands in, when it is of the same bytes.
      if (const auto previous = judge(path, nullptr).previous;
          previous && previous->record["backupHash"] == record["backupHash"]) {
        bytes = previous->bytes;
      }
    }
    if (!bytes || sha256Hex(*bytes) != record["backupHash"].asString()) {
      fail("resolv.conf backup missing or damaged", EIO);
    }
    beforeChange();
    if (record.get("method", "replace").asString() == "inPlace") {
      writeInPlace(path, *bytes);
      return;
    }
    try {
      writeFileDurably(path, *bytes,
                       {.mode = static_cast<mode_t>(record["mode"].asUInt()),
                        .owner = static_cast<uid_t>(record["uid"].asUInt()),
                        .group = static_cast<gid_t>(record["gid"].asUInt()),
                        .temporarySuffix = temporarySuffix});
    } catch (const std::system_error& error) {
      if (error.code().value() != EBUSY) throw;
      writeInPlace(path, *bytes);  // a bind mount over the file: only its content can change
    }
  } else {
    fail("resolv.conf record of an unknown kind", EINVAL);
  }
}

void ResolvConfFile::keepEdited(const Reading& reading) const {
  std::error_code ignored;
  std::filesystem::create_directories(stateFolder_, ignored);
  const auto kept = setCopyAside(reading.bytes, editedName);
  log().error("resolv.conf was changed while it was ours: it is kept as ", kept.string(),
              ", and what stood before it goes back");
}

std::filesystem::path ResolvConfFile::setCopyAside(const std::string& bytes,
                                                   const char* name) const {
  // Written whole under a name of its own first, then numbered like every copy set aside: a kill
  // in between leaves a stray copy (the file it copies still in place), and nothing that stands
  // at any name in the state folder stops the next one.
  const std::filesystem::path pending =
      writeFreshFile(stateFolder_, std::string(name) + pendingInfix, bytes);
  try {
    return setFileAside(pending, stateFolder_ / name);
  } catch (...) {
    ::unlink(pending.c_str());
    throw;
  }
}

std::filesystem::path ResolvConfFile::moveOursAside(const std::string& bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(stateFolder_, ignored);
  const auto kept = setCopyAside(bytes, unrecordedName);
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    // A bind mount over the file cannot go: emptied, it names no resolver at least.
    writeInPlace(path_, "");
  }
  syncFolder(path_.parent_path());
  return kept;
}

std::optional<std::filesystem::path> ResolvConfFile::keepBackupAside() {
  const std::filesystem::path backup = stateFolder_ / backupName;
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0) return std::nullopt;
  return setFileAside(backup, stateFolder_ / keptName);
}

void ResolvConfFile::forgetBackup() {
  for (const char* name : {backupName, originalName}) {
    if (::unlink((stateFolder_ / name).c_str()) != 0 && errno != ENOENT) {
      fail("remove resolv.conf backup");
    }
  }
}

std::optional<Json::Value> ResolvConfFile::readOriginal() const {
  const std::filesystem::path file = stateFolder_ / originalName;
  std::string why;
  try {
    const auto bytes = readFile(file);
    if (!bytes) return std::nullopt;
    Json::Value original = JsonReader().parseObject(*bytes).raw();
    original["backend"] = "resolv.conf";
    original["path"] = path_.string();
    if (isRecord(original)) return original;
    why = "fields of the wrong kind";
  } catch (const UnfitFileError& error) {
    why = error.what();
  } catch (const JsonError& error) {
    why = error.what();
  }
  const auto aside = setFileAside(file);
  log().error("Unreadable record of the original resolv.conf set aside as ", aside.string(), ": ",
              why);
  return std::nullopt;
}

bool ResolvConfFile::hasUnrecorded() const {
  struct stat st {};
  for (const char* name : {backupName, originalName}) {
    if (::lstat((stateFolder_ / name).c_str(), &st) == 0) return true;
  }
  return judge(path_, nullptr).owner != Reading::Owner::others;
}

std::string ResolvConfFile::undoWithoutRecord() {
  const std::filesystem::path backup = stateFolder_ / backupName;
  const Reading reading = judge(path_, nullptr);
  if (reading.owner == Reading::Owner::liveElsewhere) {
    return leaveToItsNamespace(reading);
  }
  ::unlink(temporaryFor(path_).c_str());
  const std::optional<Json::Value> original = readOriginal();
  std::optional<std::string> saved;
  try {
    saved = readFile(backup);
  } catch (const UnfitFileError& error) {
    const auto aside = setFileAside(backup);
    log().error("Unreadable resolv.conf backup set aside as ", aside.string(), ": ", error.what());
  }
  if (reading.owner == Reading::Owner::others) {
    // Nothing of ours in place: the file was never replaced (a kill between the backup and the
    // write), or another program has rewritten it since; as undo with a record does, it stays
    // as it is and the backup goes, set aside first unless it is what stands there.
    std::optional<std::filesystem::path> kept;
    if (saved && !holds(path_, *saved)) kept = keepBackupAside();
    if (saved || original) {
      log().notice("resolv.conf is not ours; it stays as it is",
                   kept ? ", and the file that stood before the tunnel is kept as " : "",
                   kept ? kept->string() : "");
    }
    forgetBackup();
    return {};
  }
  log().notice("putting the original resolv.conf back without a record");
  auto keep = [&] {
    if (reading.owner == Reading::Owner::edited) keepEdited(reading);
  };
  // Our file's own lines name what it replaced; the state folder's copy stands in for a file of
  // an earlier version, which had no such lines, and for our lines when they are damaged.
  const std::optional<Previous>& previous = reading.previous;
  const bool bytesElsewhere =
      previous && previous->record["kind"].asString() == "file" && !previous->bytes;
  if (previous && !bytesElsewhere) {
    putBack(previous->record, path_, previous->bytes, keep);
  } else if (previous && saved && sha256Hex(*saved) == previous->record["backupHash"].asString()) {
    putBack(previous->record, path_, saved, keep);
  } else if (original && !bytesElsewhere) {
    putBack(*original, path_, std::nullopt, keep);
  } else if (saved && !bytesElsewhere) {
    // A backup of the earlier release, which kept only the file's bytes.
    keep();
    writeFileDurably(path_, *saved, {.mode = 0644, .temporarySuffix = temporarySuffix});
  } else {
    // Ours, and nothing at hand holds what stood before (a file of an earlier version after a
    // cleared state folder, our lines damaged, or a file too large for ours whose only copy went
    // with the state folder): ours names a tunnel's resolvers that are gone, and refusing every
    // start over it would mend nothing. It goes, as if there had been none, so the system's own
    // default (or its network manager's next file) takes over; its bytes are kept in the state
    // folder for whoever looks.
    const std::string why =
        bytesElsewhere
            ? "what stood before it was a file larger than ours keeps a copy of, whose only "
              "copy (the state folder's backup) is gone"
            : reading.unusable;
    const auto kept = moveOursAside(reading.bytes);
    log().error("resolv.conf was ours and cannot be put back (", why, "): it is removed, its ",
                "bytes kept as ", kept.string(),
                "; the system's default resolver applies until it is written anew");
  }
  forgetBackup();
  return {};
}

bool ResolvConfFile::isRecord(const Json::Value& record) {
  if (!record.isObject() || !record["path"].isString() || !record["kind"].isString()) {
    return false;
  }
  for (const char* field : {"hash", "method", "backend"}) {
    if (record.isMember(field) && !record[field].isString()) return false;
  }
  const std::string kind = record["kind"].asString();
  if (kind == "missing") return true;
  if (kind == "link") return record["target"].isString();
  if (kind != "file" || !record["backupHash"].isString()) return false;
  for (const char* field : {"mode", "uid", "gid"}) {
    if (!record[field].isUInt()) return false;
  }
  return true;
}

}  // namespace tesk::platform
