/*
 * Keeps the restore journal as one JSON file in the state folder. write() stamps the version and
 * replaces the file durably with mode 0600. load() reads it back within maxBytes; any file it
 * cannot accept is renamed aside and logged, so the next start begins without it. erase() removes
 * the file and syncs the folder, so the removal survives a crash.
 */
#include "TeskPlatform/tunnel/TunnelStateJournal.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "TeskSupport/DurableFile.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {

namespace {

Log& log() {
  static Log instance("TeskVPN", "tunnel-network");
  return instance;
}

}  // namespace

TunnelStateJournal::TunnelStateJournal(std::filesystem::path stateFolder)
    : folder_(std::move(stateFolder)), path_(folder_ / fileName) {}

void TunnelStateJournal::write(Json::Value state) {
  state["version"] = version;
  writeFileDurably(path_, JsonWriter::write(state), {.mode = 0600});
}

TunnelStateJournal::Reading TunnelStateJournal::load() {
  std::string why;
  try {
    const auto bytes = readRegularFile(path_, maxBytes);
    // No file is a plain empty reading: nothing is set aside and setAside stays false.
    if (!bytes) return {};
    JsonLimits limits;
    limits.maxBytes = maxBytes;
    const JsonObject object = JsonReader(limits).parseObject(*bytes);
    const auto stored = object.optionalInt64("version");
    // Versions 1 up to the current one are accepted. A missing, zero, negative or newer version
    // sets the file aside; for example, a stored 2 when version is 1 logs "version 2".
    if (stored && *stored >= 1 && *stored <= version) return {object.raw(), false};
    why = "version " + (stored ? std::to_string(*stored) : std::string("missing"));
  } catch (const UnfitFileError& error) {
    why = error.what();
  } catch (const JsonError& error) {
    why = error.what();
  }
  setAside(why);
  return {std::nullopt, true};
}

void TunnelStateJournal::setAside(const std::string& why) {
  const auto aside = setFileAside(path_);
  log().error("Unreadable restore journal set aside as ", aside.filename().string(), ": ", why);
}

void TunnelStateJournal::erase() {
  // ENOENT means the journal is already gone, which counts as success; the folder is still synced.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "journal erase");
  }
  syncFolder(folder_);
}

}  // namespace tesk::platform
