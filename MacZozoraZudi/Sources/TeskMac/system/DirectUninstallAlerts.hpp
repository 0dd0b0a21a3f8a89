// What the uninstall needs from the front end: modal alerts and quitting.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "TeskSupport/Executor.hpp"

namespace tesk {

// Implemented by the front end; called on the main thread.
class DirectUninstallAlerts {
 public:
  struct Alert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // in the order they were added
    friend bool operator==(const Alert&, const Alert&) = default;
  };

  virtual ~DirectUninstallAlerts() = default;
  // Shows `alert` modally and returns the index of the button chosen (0 for the first), or none
  // when it was dismissed without one.
  virtual Async<std::optional<int>> show(Alert alert) = 0;
  // Asks the application to quit.
  virtual void terminate() = 0;
};

}  // namespace tesk
