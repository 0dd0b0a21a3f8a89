// What keeps a path from serving as a folder of the tunnel service's own (its state folder, the
// network state's lock folder), in words an administrator can act on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tesk::platform {

// Such a folder is a real folder of the process's own user (root's, for the service), examined
// without following a link: one moved to another disk behind a symbolic link is named as such
// rather than used (a bind mount serves there). systemd's StateDirectory= refused those with no
// word the member's application or the package's removal could pass on.
class ServiceFolder {
 public:
  // Why `folder` cannot serve, in a phrase that names it ("/var/lib/x is a regular file, not a
  // folder"); none when it can, or is not there at all.
  static std::optional<std::string> problem(const std::filesystem::path& folder);
  // Makes `folder` when it is not there (its parent must be) and gives it mode 0700; none when it
  // can serve, else why not (problem()'s words, or why it cannot be made).
  static std::optional<std::string> prepare(const std::filesystem::path& folder);
};

}  // namespace tesk::platform
