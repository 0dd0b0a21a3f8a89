/*
 * Finds the documents folder from HOME, XDG_CONFIG_HOME and user-dirs.dirs, checking that folders
 * exist but never creating one. Unset and empty variables count alike as absent, and filesystem
 * errors during the existence check read as "not a folder". configuredDocuments() only proposes a
 * candidate; userDocumentsDirectory() keeps it only if it exists, else falls back to
 * HOME/Documents.
 */
#include "TeskMac/system/UserDocumentsDirectory.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

namespace tesk {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty value is treated as unset, so HOME="" later yields none.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool isFolder(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload turns a missing path or a permission error into false instead of an
  // exception.
  return std::filesystem::is_directory(path, error);
}

// The value of XDG_DOCUMENTS_DIR in user-dirs.dirs: a line XDG_DOCUMENTS_DIR="..." whose value
// is "$HOME/..." or an absolute path (the file's own rules). None when absent or malformed.
std::optional<std::filesystem::path> configuredDocuments(const std::filesystem::path& file,
                                                         const std::string& home) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  constexpr std::string_view prefix = "XDG_DOCUMENTS_DIR=\"";
  std::optional<std::filesystem::path> found;
  // The last usable line wins: each match overwrites found, and a turned-off line clears an
  // earlier match.
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    std::string_view rest(line);
    rest.remove_prefix(start);
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    const auto end = rest.find('"');
    if (end == std::string_view::npos) continue;
    std::string value(rest.substr(0, end));
    // A value with a backslash is skipped whole, leaving any earlier match in place.
    if (value.find('\\') != std::string::npos) continue;  // escapes are not worth supporting
    if (value.starts_with("$HOME")) {
      // With home "/home/u", "$HOME/Docs" gives tail "/Docs" and path "/home/u/Docs"; "$HOMEX" has
      // tail "X", which is skipped.
      const std::string tail = value.substr(5);
      if (!tail.empty() && tail.front() != '/') continue;
      // "$HOME" or "$HOME/" alone means the folder is turned off.
      if (tail.find_first_not_of('/') == std::string::npos) {
        found.reset();
        continue;
      }
      found = std::filesystem::path(home + tail);
    } else if (value.starts_with('/')) {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> userDocumentsDirectory(std::optional<std::string> home,
                                                            std::optional<std::string> configHome) {
  if (!home) home = environment("HOME");
  // A relative or empty HOME gives none even when configHome is supplied.
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  if (!configHome) configHome = environment("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config.
  const std::filesystem::path config = configHome && configHome->starts_with('/')
                                           ? std::filesystem::path(*configHome)
                                           : std::filesystem::path(*home) / ".config";
  if (auto configured = configuredDocuments(config / "user-dirs.dirs", *home)) {
    // A configured folder that does not exist falls through to HOME/Documents.
    if (isFolder(*configured)) return configured;
  }
  auto fallback = std::filesystem::path(*home) / "Documents";
  if (isFolder(fallback)) return fallback;
  return std::nullopt;
}

}  // namespace tesk
