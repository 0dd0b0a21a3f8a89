#include "TeskPacketTunnel/store/TunnelConfigurationStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "TeskPlatform/service/TunnelServiceCodec.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk {

namespace {

using platform::TunnelConfiguration;
using Kind = TunnelConfigurationStoreError::Kind;

constexpr std::size_t maxFileBytes = 512 * 1024;

Log storeLog() {
  return Log("TeskVPN", "tunnel-lifecycle");
}

[[noreturn]] void ioFailure(const char* step) {
  throw TunnelConfigurationStoreError(
      Kind::io, std::string("configuration file: ") + step + ": " + std::strerror(errno));
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ioFailure("write");
    done += static_cast<std::size_t>(n);
  }
}

void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ioFailure("open folder");
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) ioFailure("sync folder");
}

}  // namespace

TunnelConfigurationStore::TunnelConfigurationStore(std::filesystem::path folder)
    : folder_(std::move(folder)) {
  load();
}

const TunnelConfiguration* TunnelConfigurationStore::find(const std::string& id) const {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& c) { return c.id == id; });
  return it == items_.end() ? nullptr : &*it;
}

void TunnelConfigurationStore::load() {
  const auto path = filePath();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }
  try {
    JsonLimits limits;
    limits.maxBytes = maxFileBytes;
    const JsonObject root = JsonReader(limits).parseObject(text);
    const std::int64_t version = root.requireInt64("version");
    if (version > currentVersion) {
      storeLog().error("Configuration file of a newer version ", version, " kept; store read-only");
      readOnly_ = true;
      return;
    }
    if (version < 1) throw JsonError(JsonError::Kind::outOfRange, "version");
    root.requireExactKeys({"version", "configurations"});
    std::vector<TunnelConfiguration> items;
    for (const JsonObject& item : root.requireArray("configurations").objects()) {
      items.push_back(platform::tunnelservice::configurationFromJson(item));
    }
    if (items.size() > maxConfigurations) throw JsonError(JsonError::Kind::outOfRange, "count");
    items_ = std::move(items);
    // Version 1 is the first; an older file would be converted here and written back.
  } catch (const std::exception& error) {
    storeLog().error("Unreadable configuration file set aside: ", error.what());
    std::filesystem::path aside = path;
    aside += ".unreadable";
    std::filesystem::rename(path, aside, ec);
    items_.clear();
  }
}

void TunnelConfigurationStore::write() const {
  Json::Value root(Json::objectValue);
  root["version"] = currentVersion;
  Json::Value list(Json::arrayValue);
  for (const auto& item : items_) list.append(platform::tunnelservice::configurationToJson(item));
  root["configurations"] = list;
  const std::string bytes = JsonWriter::write(root);

  const auto path = filePath();
  auto temporary = path;
  temporary += ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) ioFailure("create");
  try {
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) ioFailure("mode");
    writeAll(fd, bytes);
    if (::fsync(fd) != 0) ioFailure("sync");
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    ioFailure("replace");
  }
  syncFolder(folder_);
}

void TunnelConfigurationStore::requireWritable() const {
  if (readOnly_) {
    throw TunnelConfigurationStoreError(Kind::readOnly, "the configuration file is newer");
  }
}

void TunnelConfigurationStore::commit(std::vector<TunnelConfiguration> items) {
  std::swap(items, items_);
  try {
    write();
  } catch (...) {
    std::swap(items, items_);
    throw;
  }
}

TunnelConfiguration TunnelConfigurationStore::save(TunnelConfiguration configuration) {
  requireWritable();
  auto items = items_;
  if (configuration.id.empty()) {
    if (items.size() >= maxConfigurations) {
      throw TunnelConfigurationStoreError(Kind::full, "too many configurations");
    }
    configuration.id = crypto::uuidString();
    items.push_back(configuration);
  } else {
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const auto& c) { return c.id == configuration.id; });
    if (it == items.end()) {
      throw TunnelConfigurationStoreError(Kind::unknownConfiguration, "no such configuration");
    }
    *it = configuration;
  }
  commit(std::move(items));
  return configuration;
}

void TunnelConfigurationStore::remove(const std::string& id) {
  requireWritable();
  auto items = items_;
  const auto erased = std::erase_if(items, [&](const auto& c) { return c.id == id; });
  if (erased == 0) {
    throw TunnelConfigurationStoreError(Kind::unknownConfiguration, "no such configuration");
  }
  commit(std::move(items));
}

}  // namespace tesk
