// The tunnel service's saved VPN configurations: one versioned JSON file in the state folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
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

// The file is {"configurations":[<configuration>...],"owners":{"<id>":<uid>},"version":2} in the
// catalogue's configuration form, mode 0600, replaced atomically (written beside, synced,
// renamed, folder synced), so a configuration and the user who added it are stored together.
// Loading reads it only as a regular file of at most 512 KiB, never through a link: no file is
// an empty store; a version 1 file (configurations without owners) is read and written as
// version 2 on the next change; a file of a newer version is kept untouched and the store turns
// read-only (saves and removals are refused, so a downgrade never destroys what a newer service
// wrote); a file that cannot be read (corrupt, too large, a link, a FIFO, a device) is set aside
// as "configurations.json.unreadable" (never replacing an earlier one) and the store starts
// empty; a file that cannot be set aside, or a read that fails, leaves it in place and the store
// read-only. Earlier services kept the owners in "configuration-owners.json": it is folded in on
// the first load and then removed (one that cannot be read is set aside the same way). Start
// options never reach this file. Called on the service's main thread only.
class TunnelConfigurationStore {
 public:
  static constexpr int currentVersion = 2;
  static constexpr std::size_t maxConfigurations = 16;
  static constexpr const char* fileName = "configurations.json";
  static constexpr const char* ownersFileName = "configuration-owners.json";
  static constexpr std::size_t maxFileBytes = 512 * 1024;

  explicit TunnelConfigurationStore(std::filesystem::path folder);

  const std::vector<platform::TunnelConfiguration>& configurations() const { return items_; }
  const platform::TunnelConfiguration* find(const std::string& id) const;
  bool readOnly() const { return readOnly_; }
  // How many stored configurations `uid` added.
  std::size_t countOwnedBy(uid_t uid) const;

  // Saves a new configuration (empty id: a fresh one is assigned, owned by `owner` when given)
  // or replaces the one with its id (its owner stays); returns what was stored. Throws
  // TunnelConfigurationStoreError (unknownConfiguration for an id the store does not hold, full,
  // readOnly, io); after a failure nothing changed.
  platform::TunnelConfiguration save(platform::TunnelConfiguration configuration,
                                     std::optional<uid_t> owner = std::nullopt);
  // Removes the configuration and its owner. Throws TunnelConfigurationStoreError
  // (unknownConfiguration, readOnly, io).
  void remove(const std::string& id);

  std::filesystem::path filePath() const { return folder_ / fileName; }

 private:
  void load();
  // Folds an earlier service's owners file into the store.
  void migrateOwnersFile();
  // Moves an unreadable file aside and says so; false (the store turns read-only) when it
  // cannot be moved.
  bool setAside(const std::filesystem::path& path, const std::string& why);
  // The bytes of a file of the store; none when it is not there, or is unfit and now set aside.
  // Throws std::system_error on an I/O error (the file may be fine, and stays).
  std::optional<std::string> readOrSetAside(const std::filesystem::path& path,
                                            std::size_t maxBytes);
  void write() const;
  // Throws readOnly when the file on disk is newer than this store understands.
  void requireWritable() const;
  // Makes `items` and `owners` the store's and writes them; on a failed write the old ones stay.
  void commit(std::vector<platform::TunnelConfiguration> items,
              std::map<std::string, uid_t> owners);

  std::filesystem::path folder_;
  std::vector<platform::TunnelConfiguration> items_;
  std::map<std::string, uid_t> owners_;
  bool readOnly_ = false;
};

}  // namespace tesk
