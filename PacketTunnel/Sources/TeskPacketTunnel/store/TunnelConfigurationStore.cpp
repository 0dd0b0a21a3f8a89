/*
 * Keeps the service's saved configurations and the uid that added each one, in memory and in one
 * JSON file under the state folder. The constructor loads the file, then folds in an earlier
 * owners file when the store is writable. Each change works on copies of items_ and owners_ and
 * passes them to commit, which swaps them in, writes, and swaps back if the write fails. A file
 * that cannot be parsed is set aside; a file that cannot be read or set aside turns the store
 * read-only, and requireWritable then refuses every change.
 */
#include "TeskPacketTunnel/store/TunnelConfigurationStore.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "TeskPacketTunnel/store/StateFolder.hpp"
#include "TeskPlatform/service/TunnelServiceCodec.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/DurableFile.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk {

namespace {

using platform::TunnelConfiguration;
using Kind = TunnelConfigurationStoreError::Kind;

// An earlier service's owners file held one entry per configuration.
constexpr std::size_t maxOwnersFileBytes = 64 * 1024;
// An owner uid above this bound, or below zero, makes the whole file fail to parse.
constexpr std::int64_t maxUid = 0xFFFFFFFE;

Log storeLog() {
  return Log("TeskVPN", "tunnel-lifecycle");
}

// {"<id>":<uid>...} for the ids in `items`; others are dropped.
std::map<std::string, uid_t> ownersFromJson(const JsonObject& object,
                                            const std::vector<TunnelConfiguration>& items) {
  // Owners whose id names no loaded configuration are dropped: for {"a":1000,"z":5} and items
  // holding only "a", the result is {"a":1000}.
  std::map<std::string, uid_t> owners;
  for (const std::string& id : object.keys()) {
    const std::int64_t uid = object.requireInt64(id);
    // One bad uid throws, so the whole file is set aside, not just that entry.
    if (uid < 0 || uid > maxUid) throw JsonError(JsonError::Kind::outOfRange, "owner");
    const bool held =
        std::any_of(items.begin(), items.end(), [&](const auto& c) { return c.id == id; });
    if (held) owners.emplace(id, static_cast<uid_t>(uid));
  }
  return owners;
}

}  // namespace

TunnelConfigurationStore::TunnelConfigurationStore(std::filesystem::path folder)
    : folder_(std::move(folder)) {
  load();
  // Migration writes the configuration file, so it runs only when the store is writable.
  if (!readOnly_) migrateOwnersFile();
}

const TunnelConfiguration* TunnelConfigurationStore::find(const std::string& id) const {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& c) { return c.id == id; });
  return it == items_.end() ? nullptr : &*it;
}

std::size_t TunnelConfigurationStore::countOwnedBy(uid_t uid) const {
  return static_cast<std::size_t>(std::count_if(
      owners_.begin(), owners_.end(), [uid](const auto& entry) { return entry.second == uid; }));
}

bool TunnelConfigurationStore::setAside(const std::filesystem::path& path, const std::string& why) {
  try {
    const auto aside = setFileAside(path);
    storeLog().error("Unreadable ", path.filename().string(), " set aside as ",
                     aside.filename().string(), ": ", why);
    return true;
  } catch (const std::system_error& error) {
    storeLog().error("Unreadable ", path.filename().string(), " (", why,
                     ") cannot be set aside; kept, store read-only: ", error.what());
    readOnly_ = true;
    return false;
  }
}

std::optional<std::string> TunnelConfigurationStore::readOrSetAside(
    const std::filesystem::path& path, std::size_t maxBytes) {
  try {
    // An unfit file throws UnfitFileError and is moved aside; an I/O failure throws
    // std::system_error, which passes to the caller and leaves the file where it is.
    return readRegularFile(path, maxBytes);
  } catch (const UnfitFileError& error) {
    setAside(path, error.what());
    return std::nullopt;
  }
}

void TunnelConfigurationStore::load() {
  const auto path = filePath();
  std::optional<std::string> text;
  try {
    text = readOrSetAside(path, maxFileBytes);
  } catch (const std::system_error& error) {
    storeLog().error("Configuration file not read; kept, store read-only: ", error.what());
    // The file may be sound, so it stays, and read-only keeps it from being overwritten with an
    // empty store.
    readOnly_ = true;
    return;
  }
  // No text means the file was absent or has just been set aside, so the store starts empty.
  if (!text) return;
  try {
    JsonLimits limits;
    limits.maxBytes = maxFileBytes;
    const JsonObject root = JsonReader(limits).parseObject(*text);
    const std::int64_t version = root.requireInt64("version");
    // The version is checked before the keys, so a newer file with new keys is kept instead of
    // being set aside.
    if (version > currentVersion) {
      storeLog().error("Configuration file of a newer version ", version, " kept; store read-only");
      readOnly_ = true;
      return;
    }
    if (version < 1) throw JsonError(JsonError::Kind::outOfRange, "version");
    // Version 1 had no owners; they were kept beside it (migrateOwnersFile).
    if (version == 1) {
      root.requireExactKeys({"version", "configurations"});
    } else {
      root.requireExactKeys({"version", "configurations", "owners"});
    }
    std::vector<TunnelConfiguration> items;
    for (const JsonObject& item : root.requireArray("configurations").objects()) {
      items.push_back(platform::tunnelservice::configurationFromJson(item));
    }
    // The limit is checked only after every item has parsed.
    if (items.size() > maxConfigurations) throw JsonError(JsonError::Kind::outOfRange, "count");
    std::map<std::string, uid_t> owners;
    if (version >= 2) owners = ownersFromJson(root.requireObject("owners"), items);
    // The members are assigned only after everything has parsed, so a failure anywhere leaves the
    // store empty.
    items_ = std::move(items);
    owners_ = std::move(owners);
  } catch (const std::exception& error) {
    // If this move fails, setAside makes the store read-only.
    setAside(path, error.what());
  }
}

void TunnelConfigurationStore::migrateOwnersFile() {
  const auto path = folder_ / ownersFileName;
  std::optional<std::string> text;
  try {
    text = readOrSetAside(path, maxOwnersFileBytes);
  } catch (const std::system_error& error) {
    storeLog().error("Configuration owners file not read; kept: ", error.what());
    return;
  }
  if (!text) return;
  // The store's own owners come first; emplace below never overwrites an id already present.
  std::map<std::string, uid_t> owners = owners_;
  try {
    const JsonObject root = JsonReader().parseObject(*text);
    root.requireExactKeys({"owners", "version"});
    if (root.requireInt64("version") != 1) throw JsonError(JsonError::Kind::outOfRange, "version");
    for (const auto& [id, uid] : ownersFromJson(root.requireObject("owners"), items_)) {
      owners.emplace(id, uid);  // an owner the store already holds stays
    }
  } catch (const std::exception& error) {
    setAside(path, error.what());
    return;
  }
  try {
    // The owners are written into the configuration file before the old file is unlinked, so a
    // crash between the two steps loses no owner.
    commit(items_, std::move(owners));
    // ENOENT means the file is already gone, which is the result wanted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw std::system_error(errno, std::generic_category(), "remove");
    }
    // Syncing the folder makes the unlink itself durable.
    syncFolder(folder_);
    storeLog().notice("Configuration owners moved into the configuration file");
  } catch (const std::exception& error) {
    // Read again on the next start; folding it in twice changes nothing.
    storeLog().error("Configuration owners not moved into the configuration file: ", error.what());
  }
}

void TunnelConfigurationStore::write() const {
  Json::Value root(Json::objectValue);
  root["version"] = currentVersion;
  Json::Value list(Json::arrayValue);
  for (const auto& item : items_) list.append(platform::tunnelservice::configurationToJson(item));
  root["configurations"] = list;
  Json::Value owners(Json::objectValue);
  for (const auto& [id, uid] : owners_) owners[id] = Json::UInt(uid);
  root["owners"] = owners;
  // The result is ignored; if the folder cannot be made, the write below fails and reports it as
  // an io error.
  StateFolder::remakeIfGone(folder_);
  try {
    writeFileDurably(filePath(), JsonWriter::write(root), {.mode = 0600});
  } catch (const std::system_error& error) {
    throw TunnelConfigurationStoreError(Kind::io,
                                        std::string("configuration file: ") + error.what());
  }
}

void TunnelConfigurationStore::requireWritable() const {
  if (readOnly_) {
    throw TunnelConfigurationStoreError(Kind::readOnly, "the configuration file is newer");
  }
}

void TunnelConfigurationStore::commit(std::vector<TunnelConfiguration> items,
                                      std::map<std::string, uid_t> owners) {
  // write() reads items_ and owners_, so the new values are swapped in first; on failure the swaps
  // restore the old state exactly.
  std::swap(items, items_);
  std::swap(owners, owners_);
  try {
    write();
  } catch (...) {
    std::swap(items, items_);
    std::swap(owners, owners_);
    throw;
  }
}

TunnelConfiguration TunnelConfigurationStore::save(TunnelConfiguration configuration,
                                                   std::optional<uid_t> owner) {
  requireWritable();
  auto items = items_;
  auto owners = owners_;
  // An empty id means a new configuration; the size limit applies only to additions, so replacing
  // one is allowed in a full store.
  if (configuration.id.empty()) {
    if (items.size() >= maxConfigurations) {
      throw TunnelConfigurationStoreError(Kind::full, "too many configurations");
    }
    configuration.id = crypto::uuidString();
    items.push_back(configuration);
    // A replacement leaves owners unchanged, so the first owner stays.
    if (owner) owners[configuration.id] = *owner;
  } else {
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const auto& c) { return c.id == configuration.id; });
    if (it == items.end()) {
      throw TunnelConfigurationStoreError(Kind::unknownConfiguration, "no such configuration");
    }
    *it = configuration;
  }
  commit(std::move(items), std::move(owners));
  return configuration;
}

void TunnelConfigurationStore::remove(const std::string& id) {
  requireWritable();
  auto items = items_;
  // erase_if returns the count removed; zero means the id was unknown.
  const auto erased = std::erase_if(items, [&](const auto& c) { return c.id == id; });
  if (erased == 0) {
    throw TunnelConfigurationStoreError(Kind::unknownConfiguration, "no such configuration");
  }
  auto owners = owners_;
  owners.erase(id);
  commit(std::move(items), std::move(owners));
}

}  // namespace tesk
