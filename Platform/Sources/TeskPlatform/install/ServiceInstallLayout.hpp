// Where the tunnel service is installed, what it is installed with, and its manifest.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "TeskPlatform/install/ServiceAdmissionList.hpp"

namespace tesk::platform {

// The executable's version and digest as the installation recorded them.
struct ServiceManifest {
  std::string version;
  std::string sha256;  // 64 lower-case hexadecimal digits of the installed executable

  // {"schema":1,"sha256":...,"version":...}
  std::string json() const;
  // None unless the text is exactly such an object with a plausible version and digest.
  static std::optional<ServiceManifest> parse(const std::string& text);
  friend bool operator==(const ServiceManifest&, const ServiceManifest&) = default;
};

// Every path under `root` ("/" on a real machine; a scratch folder in tests).
struct ServiceInstallLayout {
  std::filesystem::path root = "/";

  static constexpr const char* serviceIdentifier = "brenn.teskvpn.macos.zozorazudi.PacketTunnel";
  static constexpr const char* executableName = "TeskVPNMacPacketTunnel";
  static constexpr const char* group = "teskvpn";
  static constexpr const char* socketUnit = "teskvpn-tunnel.socket";
  static constexpr const char* serviceUnit = "teskvpn-tunnel.service";
  static constexpr const char* restoreUnit = "teskvpn-tunnel-restore.service";

  // The version this build installs (the project's version).
  static std::string shippedVersion();
  // Unit file name to its text, as compiled in.
  static const std::map<std::string, std::string>& units();

  // The fixed root-owned path of the executable (build setting TESK_SERVICE_INSTALL_PATH).
  std::filesystem::path executable() const;
  std::filesystem::path manifest() const;  // beside the executable: "manifest.json"
  // Where the installation writes the units itself (a build not installed from the package).
  std::filesystem::path unitFolder() const;  // /etc/systemd/system
  // Where the package ships them, with the executable at executable().
  std::filesystem::path packagedUnitFolder() const;  // /usr/lib/systemd/system
  std::filesystem::path stateFolder() const;         // /var/lib/brenn.teskvpn
  std::filesystem::path socket() const;              // /run/brenn.teskvpn/tunnel.sock
  std::filesystem::path runtimeFolder() const;       // the socket's folder
  std::filesystem::path admissionList() const;       // in the state folder

  // `path` below `root` (an absolute path re-rooted).
  std::filesystem::path under(const std::filesystem::path& path) const;
};

}  // namespace tesk::platform
