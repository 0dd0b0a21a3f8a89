// The real systemd-resolved (unpacked by scripts/setup) on a private D-Bus daemon, for tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tesk::testing {

// Starts a dbus-daemon of its own and systemd-resolved on it, both children of the calling
// process that die with it. Only for a process that has made its own mount and network
// namespaces: start() mounts a tmpfs over /run and binds its own passwd and group files (with
// resolved's user) and an empty resolv.conf over /etc's, and points DBUS_SYSTEM_BUS_ADDRESS at
// the private bus.
class ResolvedTestDaemon {
 public:
  // The daemon's executable, from TESK_RESOLVED_ROOT in the environment or the project's
  // .cache/systemd-resolved; empty when it is not there.
  static std::filesystem::path executable();

  ResolvedTestDaemon() = default;
  ~ResolvedTestDaemon();  // stops both daemons
  ResolvedTestDaemon(const ResolvedTestDaemon&) = delete;
  ResolvedTestDaemon& operator=(const ResolvedTestDaemon&) = delete;

  // Empty once resolved owns its name on the private bus; else why not (after at most 10 s).
  std::string start();

  // resolved's view of one link, read over the bus.
  struct Link {
    bool known = false;
    std::vector<std::string> servers;
    std::vector<std::pair<std::string, bool>> domains;  // name, routing-only
    bool defaultRoute = false;
  };
  Link link(int interfaceIndex) const;

 private:
  pid_t bus_ = -1;
  pid_t resolved_ = -1;
};

}  // namespace tesk::testing
