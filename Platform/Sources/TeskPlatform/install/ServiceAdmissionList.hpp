// The members the tunnel service admits by user id, besides root and its group.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>

namespace tesk::platform {

// The root step that admits a member records their uid here, so the desktop session that
// asked (started before they joined the group, which it cannot see until the next login)
// connects at once. {"uids":[1000],"version":1} in "admitted-members.json" of the service's
// state folder, root-owned, mode 0600. Read fresh on every check: bounded, never through a
// symbolic link, and only a regular root-owned file that nobody else can write counts; anything
// else admits nobody.
class ServiceAdmissionList {
 public:
  static constexpr const char* fileName = "admitted-members.json";
  static constexpr std::size_t maxMembers = 256;
  static constexpr std::size_t maxBytes = 16 * 1024;

  // No folder: admits nobody.
  explicit ServiceAdmissionList(std::filesystem::path stateFolder = {});

  bool admits(uid_t uid) const;
  // The recorded uids; empty when the file is missing, untrusted or malformed.
  std::set<uid_t> members() const;
  // Adds `uid` (root only: the file is written root:root 0600 through a rename). The folder
  // must exist. Throws std::runtime_error when it cannot be written or the list is full.
  void add(uid_t uid) const;

  std::filesystem::path path() const;

 private:
  std::filesystem::path folder_;
};

}  // namespace tesk::platform
