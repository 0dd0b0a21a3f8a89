#pragma once
// Builds the window's object graph from the application's settings.

#include "TeskMac/app/AppEnvironment.hpp"
#include "TeskMac/app/MacOVView.hpp"

namespace tesk {

// The objects a window is built on, made from `environment` on `executor` (the GUI thread).
// `quit` asks the application to quit (the uninstall's terminate).
MacOVViewParts buildMacParts(const AppEnvironment& environment, Executor executor,
                             std::function<void()> quit);

}  // namespace tesk
