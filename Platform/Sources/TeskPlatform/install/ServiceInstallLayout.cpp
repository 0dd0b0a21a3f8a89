/*
 * Writes and strictly reads the installation manifest as JSON, and derives each installed path by
 * re-rooting a fixed absolute path under the layout's root, so a test that points root at a
 * scratch folder gets the same tree there. The executable path and version come from build
 * settings, and the unit table is compiled in.
 */
#include "TeskPlatform/install/ServiceInstallLayout.hpp"

#include "TeskSupport/Json.hpp"

#ifndef TESK_SERVICE_INSTALL_PATH
#error "TESK_SERVICE_INSTALL_PATH must be set by the build"
#endif

namespace tesk::platform {

namespace {
bool isLowerHex(const std::string& text) {
  // Also true for an empty string; parse tests the length first, so only exactly 64 lower-case hex
  // digits pass.
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}
}  // namespace

std::string ServiceManifest::json() const {
  Json::Value root(Json::objectValue);
  root["schema"] = Json::Int64(1);
  root["version"] = version;
  root["sha256"] = sha256;
  return JsonWriter::write(root);
}

std::optional<ServiceManifest> ServiceManifest::parse(const std::string& text) {
  try {
    const auto object = JsonReader(JsonLimits{4096, 2}).parseObject(text);
    object.requireExactKeys({"schema", "version", "sha256"});
    // Only schema 1 is read; any other schema gives none rather than a guess at its fields.
    if (object.requireInt64("schema") != 1) return std::nullopt;
    ServiceManifest manifest{object.requireString("version"), object.requireString("sha256")};
    if (manifest.version.empty() || manifest.version.size() > 64) return std::nullopt;
    if (manifest.sha256.size() != 64 || !isLowerHex(manifest.sha256)) return std::nullopt;
    return manifest;
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

std::string ServiceInstallLayout::shippedVersion() {
  return TESK_SERVICE_VERSION;
}

const std::map<std::string, std::string>& ServiceInstallLayout::units() {
  static const std::map<std::string, std::string> table = {
#include "TeskPlatform/install/ServiceUnits.inc"
  };
  return table;
}

std::filesystem::path ServiceInstallLayout::under(const std::filesystem::path& path) const {
  // relative_path drops the leading "/": with root "/tmp/t", "/etc/systemd/system" becomes
  // "/tmp/t/etc/systemd/system", and with root "/" it is unchanged.
  return root / path.relative_path();
}

std::filesystem::path ServiceInstallLayout::executable() const {
  return under(TESK_SERVICE_INSTALL_PATH);
}

std::filesystem::path ServiceInstallLayout::manifest() const {
  return executable().parent_path() / "manifest.json";
}

std::filesystem::path ServiceInstallLayout::unitFolder() const {
  return under("/etc/systemd/system");
}

std::filesystem::path ServiceInstallLayout::packagedUnitFolder() const {
  return under("/usr/lib/systemd/system");
}

std::filesystem::path ServiceInstallLayout::admissionList() const {
  // Names the file that ServiceAdmissionList::removeLeftover deletes, in the same state folder.
  return stateFolder() / ServiceAdmissionList::fileName;
}

std::filesystem::path ServiceInstallLayout::stateFolder() const {
  return under("/var/lib/brenn.teskvpn");
}

std::filesystem::path ServiceInstallLayout::socket() const {
  return under("/run/brenn.teskvpn/tunnel.sock");
}

std::filesystem::path ServiceInstallLayout::runtimeFolder() const {
  // Derived from socket(), so moving the socket moves this folder too.
  return socket().parent_path();
}

}  // namespace tesk::platform
