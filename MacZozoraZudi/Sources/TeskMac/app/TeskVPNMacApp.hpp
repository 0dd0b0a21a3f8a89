#pragma once
// The application: one window whose quit waits for this application's tunnel.

#include "TeskMac/app/AppEnvironment.hpp"

namespace tesk {

struct TeskVPNMacApp {
  // Runs the application with `environment` until it quits; returns the exit status. A second
  // start in the same session raises the first window and returns 0 without building anything.
  static int run(AppEnvironment environment);
};

}  // namespace tesk
