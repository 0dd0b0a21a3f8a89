/*
 * Loads the owner record once, at construction, from the state folder's JSON file, and rewrites
 * the whole file from the map on each change. On load it keeps only ids listed in `stored` whose
 * uids lie from 0 to 0xFFFFFFFE. An empty folder keeps the record in memory only.
 */
#include "TeskPacketTunnel/host/TunnelConfigurationOwners.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <json/value.h>

#include "TeskPlatform/tunnel/TunnelFileIO.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk {

namespace {

constexpr int currentVersion = 1;

Log& log() {
  static Log instance("TeskVPN", "tunnel-lifecycle");
  return instance;
}

}  // namespace

TunnelConfigurationOwners::TunnelConfigurationOwners(std::filesystem::path folder,
                                                     const std::vector<std::string>& stored)
    : folder_(std::move(folder)) {
  if (folder_.empty()) return;
  const std::set<std::string> present(stored.begin(), stored.end());
  try {
    const auto text = platform::readFileBytes(folder_ / fileName, "open configuration owners",
                                              "read configuration owners");
    // No file yet: the record starts empty.
    if (!text) return;
    const JsonObject root = JsonReader().parseObject(*text);
    // Missing or extra keys throw and land in the catch below.
    root.requireExactKeys({"owners", "version"});
    if (root.requireInt64("version") != currentVersion) {
      log().error("Configuration owners of another version; starting from none");
      return;
    }
    const JsonObject owners = root.requireObject("owners");
    for (const std::string& id : owners.keys()) {
      const std::int64_t uid = owners.requireInt64(id);
      // Out-of-range values are skipped one by one; e.g. -1 or 4294967295 are dropped and the rest
      // still load.
      if (uid < 0 || uid > 0xFFFFFFFE) continue;
      if (present.count(id) != 0) owners_.emplace(id, static_cast<uid_t>(uid));
    }
  } catch (const std::exception& error) {
    log().error("Configuration owners unreadable; starting from none: ", error.what());
    // A map partly filled before the failure is cleared, so a bad file counts as wholly empty.
    owners_.clear();
  }
}

std::size_t TunnelConfigurationOwners::countOf(uid_t uid) const {
  return static_cast<std::size_t>(std::count_if(
      owners_.begin(), owners_.end(), [uid](const auto& entry) { return entry.second == uid; }));
}

void TunnelConfigurationOwners::add(const std::string& id, uid_t uid) {
  // Replaces any owner already recorded for the id; the map changes before the write, so a failed
  // write leaves the change in memory.
  owners_[id] = uid;
  write();
}

void TunnelConfigurationOwners::remove(const std::string& id) {
  // Removing an id not recorded writes nothing.
  if (owners_.erase(id) != 0) write();
}

void TunnelConfigurationOwners::write() const {
  if (folder_.empty()) return;
  Json::Value root(Json::objectValue);
  root["version"] = currentVersion;
  root["owners"] = Json::Value(Json::objectValue);
  for (const auto& [id, uid] : owners_) root["owners"][id] = Json::UInt(uid);
  platform::replaceFileAtomically(folder_ / fileName, JsonWriter::write(root),
                                  "configuration owners");
}

}  // namespace tesk
