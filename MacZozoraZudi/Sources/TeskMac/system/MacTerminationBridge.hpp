#pragma once
// The process-wide slot through which the window hands over its quit cleanup.

#include <functional>

#include "TeskSupport/Executor.hpp"

namespace tesk {

// Main thread only. Empty at launch; the root view sets it each time its content is shown (a new
// value replaces the old); the termination delegate and the uninstall read it, never clear it.
struct MacTerminationBridge {
  static inline std::function<Async<void>()> cleanup;
  // Set with `cleanup`. Called when a quit or uninstall that ran `cleanup` leaves the
  // application running after all (the cleanup or a later step failed): what the cleanup ended
  // for good, such as the session checks of a member still signed in, starts again. Safe to call
  // more than once.
  static inline std::function<void()> cleanupRefused;
};

}  // namespace tesk
