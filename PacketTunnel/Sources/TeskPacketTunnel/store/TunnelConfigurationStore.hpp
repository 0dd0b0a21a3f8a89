// The tunnel service's saved VPN configurations: one versioned JSON file in the state folder.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TeskPlatform/service/TunnelServiceMessages.hpp"

namespace tesk {

// Why the store refused a change. Technical; the host turns it into an error reply.
class TunnelConfigurationStoreError : public std::runtime_error {
 public:
  enum class Kind { unknownConfiguration, full, readOnly, io };
  TunnelConfigurationStoreError(Kind kind, const std::string& what)
      : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The file is {"version":1,"configurations":[<configuration>...]} in the catalogue's
// configuration form, mode 0600, replaced atomically (written beside, synced, renamed, folder
// synced). Loading: no file is an empty store; a file of an older version is migrated forward
// and rewritten; a file of a newer version is kept untouched and the store turns read-only
// (saves and removals are refused, so a downgrade never destroys what a newer service wrote);
// an unreadable file is moved aside as "configurations.json.unreadable" and the store starts
// empty. Start options never reach this file. Called on the service's main thread only.
class TunnelConfigurationStore {
 public:
  static constexpr int currentVersion = 1;
  static constexpr std::size_t maxConfigurations = 16;
  static constexpr const char* fileName = "configurations.json";

  explicit TunnelConfigurationStore(std::filesystem::path folder);

  const std::vector<platform::TunnelConfiguration>& configurations() const { return items_; }
  const platform::TunnelConfiguration* find(const std::string& id) const;
  bool readOnly() const { return readOnly_; }

  // Saves a new configuration (empty id: a fresh one is assigned) or replaces the one with its
  // id; returns what was stored. Throws TunnelConfigurationStoreError (unknownConfiguration for
  // an id the store does not hold, full, readOnly, io).
  platform::TunnelConfiguration save(platform::TunnelConfiguration configuration);
  // Throws TunnelConfigurationStoreError (unknownConfiguration, readOnly, io).
  void remove(const std::string& id);

  std::filesystem::path filePath() const { return folder_ / fileName; }

 private:
  void load();
  void write() const;
  // Throws readOnly when the file on disk is newer than this store understands.
  void requireWritable() const;
  // Makes `items` the configurations and writes them; on a failed write the old ones stay.
  void commit(std::vector<platform::TunnelConfiguration> items);

  std::filesystem::path folder_;
  std::vector<platform::TunnelConfiguration> items_;
  bool readOnly_ = false;
};

}  // namespace tesk
