// Ends a child process by a deadline: waits for it through a process handle, kills it then, and
// reaps it without ever waiting past what it was given.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace tesk::platform {

// How a child ended.
struct ChildEnd {
  bool reaped = false;  // it ended and was reaped: `status` and `peakKiB` are its
  bool killed = false;  // still running at the deadline and sent SIGKILL
  int status = 0;       // its wait status, when reaped
  long peakKiB = -1;    // its peak resident memory, when reaped and known
};

// Waits for child `pid` (of the calling process, not reaped yet) to end until `deadline`, kills it
// then and reaps it. A child that cannot be killed (it runs as another user by then: pkexec's
// program after it became root) or that outlives its SIGKILL by killGrace (stuck in the kernel) is
// not waited for: it is handed to a thread of its own that reaps it whenever it ends, and
// `reaped` is false. Without process handles (a kernel before 5.3) the child is waited for as
// long as it runs. Blocks the calling thread.
ChildEnd reapChildBy(pid_t pid, std::chrono::steady_clock::time_point deadline);

// How long a killed child may take to end before it is left to end on its own.
inline constexpr std::chrono::milliseconds killGrace{1000};

}  // namespace tesk::platform
