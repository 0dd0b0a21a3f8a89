/*
 * Turns the struct's fields into compact JSON and writes it beside the user's documents. Error
 * chains are walked cause by cause into entries whose domains are mapped and whose length is
 * capped. write() reports a filesystem error as false instead of throwing.
 */
#include "TeskMac/system/OVDiagnosticFile.hpp"

#include <array>
#include <system_error>

#include "TeskSupport/DurableFile.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {

namespace {

constexpr std::array<std::string_view, 10> kKnownDomains = {
    "NEVPNErrorDomain",    "NEVPNConnectionErrorDomain", "NEProviderErrorDomain",
    "NSPOSIXErrorDomain",  "NSOSStatusErrorDomain",      "NSCocoaErrorDomain",
    "NSURLErrorDomain",    "TeskVPN.OVProvider",         "TeskVPN.OVProgressFlags",
    "TeskVPN.OVErrorFlags"};

}  // namespace

bool OVDiagnosticFile::isAllowedPhase(std::string_view phase) {
  return phase == "launch" || phase == "startFailure" || phase == "stopFailure";
}

std::string OVDiagnosticFile::mappedDomain(std::string_view domain) {
  for (const auto known : kKnownDomains) {
    if (domain == known) return std::string(domain);
  }
  // Exact matches against the known list are checked first; "X.OVFailure" becomes "OVFailure", and
  // anything else, even "OVFailure" alone, becomes "other".
  if (domain.ends_with(".OVFailure")) return "OVFailure";
  return "other";
}

std::vector<OVDiagnosticFile::ErrorEntry> OVDiagnosticFile::chainOf(
    const std::optional<PlatformError>& error) {
  std::vector<ErrorEntry> entries;
  const PlatformError* link = error ? &*error : nullptr;
  // Stops at the first link without an underlying cause or after maximumChainEntries (4) entries,
  // so from the fifth cause on nothing is written.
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
  // Unset optional fields are left out rather than written as null, but an engaged empty error
  // list is still written as an empty array.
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
  try {
    writeFileDurably(folder / fileName, contents, {.mode = 0600});
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tesk
