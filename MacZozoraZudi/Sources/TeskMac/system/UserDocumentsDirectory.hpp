// Finds the user's documents folder without ever creating one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tesk {

// The folder XDG_DOCUMENTS_DIR names in $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config/user-dirs.dirs) when it is an existing folder, else $HOME/Documents when that is an
// existing folder, else none. `home` and `configHome` default to $HOME and $XDG_CONFIG_HOME.
std::optional<std::filesystem::path> userDocumentsDirectory(
    std::optional<std::string> home = std::nullopt,
    std::optional<std::string> configHome = std::nullopt);

}  // namespace tesk
