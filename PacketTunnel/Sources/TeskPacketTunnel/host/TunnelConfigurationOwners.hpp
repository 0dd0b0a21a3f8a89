// Which user added each stored configuration through the service, kept across restarts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tesk {

// {"owners":{"<configuration id>":<uid>},"version":1} in "configuration-owners.json" of the
// state folder, mode 0600, replaced atomically. An unreadable file counts as empty (a member's
// share then starts again from nothing, the store's own bound still holds); ids the store no
// longer holds are dropped on load. Without a folder the record lives in memory only. Called on
// the service's main thread only.
class TunnelConfigurationOwners {
 public:
  static constexpr const char* fileName = "configuration-owners.json";

  TunnelConfigurationOwners(std::filesystem::path folder, const std::vector<std::string>& stored);

  std::size_t countOf(uid_t uid) const;
  // Both write the file; throw std::system_error when it cannot be written (the record in
  // memory is changed all the same).
  void add(const std::string& id, uid_t uid);
  void remove(const std::string& id);

 private:
  void write() const;

  std::filesystem::path folder_;
  std::map<std::string, uid_t> owners_;
};

}  // namespace tesk
