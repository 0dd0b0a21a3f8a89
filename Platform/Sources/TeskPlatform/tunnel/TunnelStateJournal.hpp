// The restore journal: what the tunnel network layer has changed, kept safe across crashes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <json/value.h>

namespace tesk::platform {

// One JSON file ("tunnel-network.json") in the state folder, carrying a "version". Every write
// replaces it atomically (a temporary file, fsync, rename, fsync of the folder), so after a
// crash the journal holds the last complete write. Not thread-safe; its owner serialises calls.
class TunnelStateJournal {
 public:
  static constexpr int version = 1;
  static constexpr const char* fileName = "tunnel-network.json";
  static constexpr std::size_t maxBytes = 1024 * 1024;

  explicit TunnelStateJournal(std::filesystem::path stateFolder);

  // Stores `state` (an object; "version" is set). Throws std::system_error.
  void write(Json::Value state);
  // The stored state; none when there is no journal. A journal that cannot be read (corrupt,
  // over maxBytes, a link - never followed -, a FIFO, a device) or of a newer version is set
  // aside (renamed with a ".unreadable" suffix, never replacing an earlier one), logged and read
  // as none. Throws std::system_error on an I/O
  // error or when it cannot be set aside (it then stays in place).
  std::optional<Json::Value> read() { return load().state; }
  // As read(), and whether a journal was there but set aside: a state that may be installed
  // though no journal describes it any more.
  struct Reading {
    std::optional<Json::Value> state;
    bool setAside = false;
  };
  Reading load();
  // Sets the journal aside as load() does with one it cannot read, logging `why`: for a journal
  // whose content its owner finds unfit. Throws std::system_error (it then stays in place).
  void setAside(const std::string& why);
  // Deletes the journal; no journal is fine. Throws std::system_error.
  void erase();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace tesk::platform
