#include "TeskPlatform/process/ChildReaper.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "TeskSupport/DetachedThread.hpp"

namespace tesk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until process handle `fd` says the process ended or `deadline` passes: true when it
// ended (or the handle cannot say: the reap then finds out).
bool endedBy(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    return polled != 0;
  }
}

void reap(pid_t pid, ChildEnd& end) {
  rusage usage{};
  pid_t reaped;
  do reaped = ::wait4(pid, &end.status, 0, &usage);
  while (reaped < 0 && errno == EINTR);
  end.reaped = reaped == pid;
  if (end.reaped) end.peakKiB = usage.ru_maxrss;
}

// Reaps `pid` whenever it ends, so that it leaves no zombie; without a thread it stays one
// until this process ends.
void reapLater(pid_t pid) {
  try {
    startDetachedThread([pid] {
      ChildEnd ignored;
      reap(pid, ignored);
    });
  } catch (const std::exception&) {
  }
}

}  // namespace

ChildEnd reapChildBy(pid_t pid, Clock::time_point deadline) {
  ChildEnd end;
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) {
    reap(pid, end);
    return end;
  }
  bool ended = endedBy(handle, deadline);
  if (!ended) {
    // Not reaped yet: the id is still this child's.
    end.killed = ::kill(pid, SIGKILL) == 0;
    ended = end.killed && endedBy(handle, Clock::now() + killGrace);
  }
  ::close(handle);
  if (!ended) {
    reapLater(pid);
    return end;
  }
  reap(pid, end);
  return end;
}

}  // namespace tesk::platform
