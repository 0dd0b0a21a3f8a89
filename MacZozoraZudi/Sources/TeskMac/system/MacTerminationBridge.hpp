#pragma once
// The process-wide slot through which the window hands over its quit cleanup.

#include <functional>

#include "TeskSupport/Executor.hpp"

namespace tesk {

// Main thread only. Empty at launch; the root view sets it each time its content is shown (a new
// value replaces the old); the termination delegate and the uninstall read it, never clear it.
struct MacTerminationBridge {
  static inline std::function<Async<void>()> cleanup;
};

}  // namespace tesk
