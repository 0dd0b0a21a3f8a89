#include "TeskPacketTunnel/store/StateFolder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TeskSupport/Log.hpp"

namespace tesk {

bool StateFolder::remakeIfGone(const std::filesystem::path& folder) {
  struct stat info {};
  if (folder.empty() || ::lstat(folder.c_str(), &info) == 0 || errno != ENOENT) return false;
  Log log("TeskVPN", "tunnel-lifecycle");
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    log.error("The state folder ", folder.string(),
              " is gone and cannot be made again: ", std::strerror(errno));
    return false;
  }
  // The process's umask may have taken bits away; the owner is this process's (root's, under
  // systemd) as mkdir made it.
  ::chmod(folder.c_str(), 0700);
  log.notice("The state folder ", folder.string(), " was gone: made again");
  return true;
}

}  // namespace tesk
