#include "TeskPlatform/tunnel/TunnelStateJournal.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "TeskSupport/Json.hpp"
#include "TeskPlatform/tunnel/TunnelFileIO.hpp"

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
  const std::string bytes = JsonWriter::write(state);
  const std::filesystem::path temporary = path_.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("journal open");
  try {
    writeAllBytes(fd, bytes, "journal write");
    if (::fsync(fd) != 0) fail("journal fsync");
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("journal rename", error);
  }
  syncFolder(folder_);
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
