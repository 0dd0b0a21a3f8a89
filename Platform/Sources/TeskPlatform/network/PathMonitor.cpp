/*
 * Renders a NetworkPath as log text: the satisfied flag, then its kinds in brackets.
 */
#include "TeskPlatform/network/PathMonitor.hpp"

namespace tesk::platform {

std::string describe(const NetworkPath& path) {
  std::string text = path.satisfied ? "satisfied [" : "unsatisfied [";
  bool first = true;
  // The set is ordered by enum value, so {wired, wifi} prints as "satisfied [wifi, wired]".
  for (auto kind : path.kinds) {
    if (!first) text += ", ";
    first = false;
    switch (kind) {
      case InterfaceKind::wifi:
        text += "wifi";
        break;
      case InterfaceKind::cellular:
        text += "cellular";
        break;
      case InterfaceKind::wiredEthernet:
        text += "wired";
        break;
      case InterfaceKind::other:
        text += "other";
        break;
    }
  }
  return text + "]";
}

}  // namespace tesk::platform
