// Who the running application is and where it was started from.
#pragma once

#include <string>

namespace tesk {

// The identity checks of activation, the tunnel client and the uninstall compare against these.
struct MacAppIdentity {
  // The application's identifier, compiled in.
  std::string bundleIdentifier;
  // The folder holding the running executable (the folder of /proc/self/exe).
  std::string installFolder;

  // The application's own identifier and the tunnel provider's.
  static constexpr const char* containerID = "brenn.teskvpn.macos.zozorazudi";
  static constexpr const char* providerID = "brenn.teskvpn.macos.zozorazudi.PacketTunnel";

  // The folder the application must run from: a root-owned folder fixed at build time
  // (TESK_APP_INSTALL_FOLDER).
  static std::string requiredInstallFolder();

  // This process: the compiled-in identifier and the folder of /proc/self/exe (empty when it
  // cannot be read).
  static MacAppIdentity current();

  // True when the identifier is the application's and it runs directly from `folder` (not from
  // a subfolder of it, nor from anywhere else).
  bool isInstalledIn(const std::string& folder) const;
};

}  // namespace tesk
