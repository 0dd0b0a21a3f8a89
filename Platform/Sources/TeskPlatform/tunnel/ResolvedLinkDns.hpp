// The tunnel's DNS through systemd-resolved's per-link settings, over the system bus (sd-bus).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tesk::platform {

// Every call loads libsystemd for its own length, opens the system bus (DBUS_SYSTEM_BUS_ADDRESS
// when set, as sd-bus reads it) and throws std::system_error with the errno sd-bus reported
// (ELIBACC when libsystemd cannot be loaded).
class ResolvedLinkDns {
 public:
  // True when `resolvConf` is resolved's (a link into /run/systemd/resolve/, or a file whose
  // every nameserver is its stub 127.0.0.53) and org.freedesktop.resolve1 has an owner on the
  // system bus. Never throws: no bus means false.
  static bool available(const std::filesystem::path& resolvConf);

  // SetLinkDNS with `servers` in order, SetLinkDomains with the routing-only domain "~." (every
  // name goes to these servers), SetLinkDefaultRoute(true).
  static void set(int interfaceIndex, const std::vector<std::string>& servers);
  // RevertLink; false when resolved no longer knows the link (it went away with the device)
  // or resolved is gone (and its link settings with it).
  static bool revert(int interfaceIndex);
};

}  // namespace tesk::platform
