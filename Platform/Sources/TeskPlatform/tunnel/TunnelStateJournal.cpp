#include "TeskPlatform/tunnel/TunnelStateJournal.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "TeskPlatform/tunnel/TunnelFileIO.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk::platform {

namespace {

[[noreturn]] void fail(const char* what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("journal folder");
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) fail("journal folder fsync", error);
}

}  // namespace

TunnelStateJournal::TunnelStateJournal(std::filesystem::path stateFolder)
    : folder_(std::move(stateFolder)), path_(folder_ / fileName) {}

void TunnelStateJournal::write(Json::Value state) {
  state["version"] = version;
  replaceFileAtomically(path_, JsonWriter::write(state), "journal");
}

std::optional<Json::Value> TunnelStateJournal::read() {
  const auto bytes = readFileBytes(path_, "journal open", "journal read");
  if (!bytes) return std::nullopt;
  try {
    const JsonObject object = JsonReader().parseObject(*bytes);
    const auto stored = object.optionalInt64("version");
    if (stored && *stored >= 1 && *stored <= version) return object.raw();
  } catch (const JsonError&) {
  }
  const std::filesystem::path aside = path_.string() + ".unreadable";
  if (::rename(path_.c_str(), aside.c_str()) != 0) fail("journal set aside");
  return std::nullopt;
}

void TunnelStateJournal::erase() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail("journal erase");
  syncFolder(folder_);
}

}  // namespace tesk::platform
