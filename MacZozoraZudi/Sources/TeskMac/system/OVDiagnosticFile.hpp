// The diagnostics file after a failed start or a tunnel that went down by itself: what it holds
// and how it is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TeskSupport/PlatformError.hpp"

namespace tesk {

// Holds no account data, addresses or identifiers: the phase, a count, a raw status, error
// domains with codes and the tunnel's drop counters. Written for support; nothing reads it back.
struct OVDiagnosticFile {
  static constexpr const char* fileName = "ov-diagnostic.json";
  // Entries written of an error chain at most.
  static constexpr std::size_t maximumChainEntries = 4;

  struct ErrorEntry {
    std::string domain;  // already mapped through mappedDomain()
    std::int64_t code = 0;
    friend bool operator==(const ErrorEntry&, const ErrorEntry&) = default;
  };

  std::string phase;
  std::int64_t ownedManagerCount = 0;
  // Both present only with exactly one owned configuration.
  std::optional<std::int64_t> status;
  std::optional<std::vector<ErrorEntry>> lastDisconnectErrors;
  // Packets the tunnel's path (engine, packet bridge, TUN flow) dropped in the session that
  // ended, by counter, as the service's last traffic reply of that session gave them. Written
  // as "drops" only when there are counters.
  std::map<std::string, std::uint64_t> drops;

  // "launch", "startFailure" or "stopFailure".
  static bool isAllowedPhase(std::string_view phase);
  // The domain as written: one of the ten known domains unchanged, "OVFailure" for a domain
  // ending in ".OVFailure", "other" for anything else.
  static std::string mappedDomain(std::string_view domain);
  // The chain from `error` through its causes, at most four entries, domains mapped.
  static std::vector<ErrorEntry> chainOf(const std::optional<PlatformError>& error);

  // One JSON object, keys sorted, no whitespace; "schema" is 1.
  std::string json() const;

  // Replaces `folder`/ov-diagnostic.json with `contents` durably (writeFileDurably, mode 0600: a
  // symbolic link planted at the name or at its temporary is replaced, never followed). Nothing
  // is left behind on failure. Returns whether the file was written and synced.
  static bool write(const std::filesystem::path& folder, std::string_view contents);
};

}  // namespace tesk
