// Runs one fixed system program and reports how it ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tesk::platform {

// Runs argv[0] (an absolute path; no search) with argv, stdin from /dev/null, a minimal
// environment, and waits for it. The exit status, or 128 + signal, or 127 when it could not be
// started. Blocks the calling thread.
int runSystemCommand(const std::vector<std::string>& argv);

// What the installation runs: the real runner, or a recorder in tests.
using SystemCommand = std::function<int(const std::vector<std::string>& argv)>;

}  // namespace tesk::platform
