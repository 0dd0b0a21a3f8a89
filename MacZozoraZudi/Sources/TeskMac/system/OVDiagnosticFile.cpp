#include "TeskMac/system/OVDiagnosticFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "TeskSupport/Json.hpp"

namespace tesk {

namespace {

constexpr std::array<std::string_view, 10> kKnownDomains = {
    "NEVPNErrorDomain",    "NEVPNConnectionErrorDomain", "NEProviderErrorDomain",
    "NSPOSIXErrorDomain",  "NSOSStatusErrorDomain",      "NSCocoaErrorDomain",
    "NSURLErrorDomain",    "TeskVPN.OVProvider",         "TeskVPN.OVProgressFlags",
    "TeskVPN.OVErrorFlags"};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

bool OVDiagnosticFile::isAllowedPhase(std::string_view phase) {
  return phase == "launch" || phase == "startFailure" || phase == "stopFailure";
}

std::string OVDiagnosticFile::mappedDomain(std::string_view domain) {
  for (const auto known : kKnownDomains) {
    if (domain == known) return std::string(domain);
  }
  if (domain.ends_with(".OVFailure")) return "OVFailure";
  return "other";
}

std::vector<OVDiagnosticFile::ErrorEntry> OVDiagnosticFile::chainOf(
    const std::optional<PlatformError>& error) {
  std::vector<ErrorEntry> entries;
  const PlatformError* link = error ? &*error : nullptr;
  while (link != nullptr && entries.size() < maximumChainEntries) {
    entries.push_back({mappedDomain(link->domain()), link->code()});
    link = link->underlying();
  }
  return entries;
}

std::string OVDiagnosticFile::json() const {
  Json::Value root(Json::objectValue);
  root["schema"] = Json::Int64(1);
  root["phase"] = phase;
  root["ownedManagerCount"] = Json::Int64(ownedManagerCount);
  if (status) root["status"] = Json::Int64(*status);
  if (lastDisconnectErrors) {
    Json::Value list(Json::arrayValue);
    for (const auto& entry : *lastDisconnectErrors) {
      Json::Value item(Json::objectValue);
      item["domain"] = entry.domain;
      item["code"] = Json::Int64(entry.code);
      list.append(item);
    }
    root["lastDisconnectErrors"] = list;
  }
  if (!drops.empty()) {
    Json::Value counters(Json::objectValue);
    for (const auto& [name, count] : drops) counters[name] = Json::UInt64(count);
    root["drops"] = counters;
  }
  return JsonWriter::write(root);
}

bool OVDiagnosticFile::write(const std::filesystem::path& folder, std::string_view contents) {
  const std::string target = (folder / fileName).string();
  std::string temporary = (folder / ".ov-diagnostic.json.XXXXXX").string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, contents) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Make the new name durable too; a failure here loses nothing already written.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace tesk
