#include "TeskMac/system/MacAppIdentity.hpp"

#include <filesystem>
#include <system_error>

#ifndef TESK_APP_INSTALL_FOLDER
#error "TESK_APP_INSTALL_FOLDER must be set by the build"
#endif

namespace tesk {

std::string MacAppIdentity::requiredInstallFolder() {
  return TESK_APP_INSTALL_FOLDER;
}

MacAppIdentity MacAppIdentity::current() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  MacAppIdentity identity{containerID, {}};
  if (!error) identity.installFolder = executable.parent_path().string();
  return identity;
}

bool MacAppIdentity::isInstalledIn(const std::string& folder) const {
  // Compared as text, like a path with its last component removed: "/opt/x/" or "/opt/x/sub"
  // are not "/opt/x".
  return bundleIdentifier == containerID && installFolder == folder;
}

}  // namespace tesk
