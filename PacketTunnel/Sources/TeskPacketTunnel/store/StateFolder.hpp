// The tunnel service's state folder, made again where it is found gone under a running service.
#pragma once

#include <filesystem>

namespace tesk {

// An administrator may remove the folder while the service runs (`systemctl clean` of another
// unit that shares it, or `rm -rf`); every write into it would then fail until a restart. Those
// that write there first make it again.
class StateFolder {
 public:
  // When `folder` is gone, makes it again as systemd's StateDirectory= does for the service
  // (mode 0700, owned by the service's own user and group) and logs that. Its parent must exist.
  // True when it was made. Never throws: a folder that cannot be made is left to the write that
  // needs it, which fails with its own reason.
  static bool remakeIfGone(const std::filesystem::path& folder);
};

}  // namespace tesk
