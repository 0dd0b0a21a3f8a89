#include "TeskPlatform/install/SystemdUnitFileState.hpp"

#include <vector>

#include "TeskPlatform/install/SystemCommand.hpp"

namespace tesk::platform {

std::string systemdUnitFileState(const std::string& unit, const std::string& systemctl,
                                 std::chrono::milliseconds limit) {
  // Fixed path, no shell, nothing of the caller's environment; "--" so a unit name never reads
  // as an option.
  const SystemCommandResult result =
      runBoundedCommand({systemctl, "is-enabled", "--", unit}, limit, true);
  if (result.timedOut) throw UnitFileStateTimeout();
  // Its first line; a state that is not one is no answer.
  std::string text = result.output.substr(0, result.output.find('\n'));
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return "";
  }
  return text;
}

bool unitFileStateMasked(const std::string& state) {
  return state == "masked" || state == "masked-runtime";
}

}  // namespace tesk::platform
