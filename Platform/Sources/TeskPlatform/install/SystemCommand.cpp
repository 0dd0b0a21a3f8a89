/*
 * Starts one program by absolute path with posix_spawn and can collect its standard output through
 * a pipe until a deadline. It then hands the child to reapChildBy to be waited for, killed, or
 * left to be reaped later, and turns the way it ended into a SystemCommandResult. The deadline is
 * computed once and shared by reading and reaping, so one limit bounds the whole run.
 */
#include "TeskPlatform/install/SystemCommand.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "TeskPlatform/process/ChildReaper.hpp"

namespace tesk::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kOutputLimit = 64 * 1024;

// Waits until `fd` is readable or `deadline` passes: 1 ready, 0 time is up, -1 error.
int readableBefore(int fd, Clock::time_point deadline) {
  // The remaining time is rounded up, so 0.4 ms left waits 1 ms instead of polling with 0; only a
  // deadline reached or passed counts as time up.
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    // A signal interrupting poll restarts it with the time recomputed, so the deadline stays
    // fixed.
    if (polled < 0 && errno == EINTR) continue;
    return polled;
  }
}

}  // namespace

SystemCommandResult runBoundedCommand(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds limit, bool captureOutput) {
  SystemCommandResult result;
  // A missing or relative program path returns the default result, status 127, without starting
  // anything.
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') return result;
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Nothing of the caller's environment reaches the program.
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char lang[] = "LANG=C.UTF-8";
  char* env[] = {path, lang, nullptr};

  int out[2] = {-1, -1};
  // The pipe is close-on-exec so the child keeps neither end; the dup2 onto its descriptor 1 makes
  // a copy without that flag.
  if (captureOutput && ::pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const auto deadline = Clock::now() + limit;
  const int started =
      ::posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the write end here lets read see end of file once the child and its descendants close
  // theirs.
  if (captureOutput) ::close(out[1]);
  if (started != 0) {
    if (captureOutput) ::close(out[0]);
    return result;
  }

  bool late = false;
  if (captureOutput) {
    char buffer[4096];
    while (!late) {
      const int ready = readableBefore(out[0], deadline);
      if (ready == 0) late = true;
      if (ready <= 0) break;
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) {
        // Past 64 KiB, room is 0 and nothing more is kept, yet reading goes on so the program
        // never blocks on a full pipe.
        const std::size_t room = kOutputLimit - result.output.size();
        result.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(out[0]);
  }
  // Its end by the deadline (at once when its output was still open then); never waited for
  // past it and the kill.
  const ChildEnd end = reapChildBy(pid, late ? Clock::now() : deadline);
  result.timedOut = late || end.killed || !end.reaped;
  if (!end.reaped) {
    result.status = notEndedStatus;
  } else if (WIFEXITED(end.status)) {
    result.status = WEXITSTATUS(end.status);
  } else if (WIFSIGNALED(end.status)) {
    result.status = 128 + WTERMSIG(end.status);
  }
  return result;
}

int runSystemCommand(const std::vector<std::string>& argv) {
  return runBoundedCommand(argv, systemCommandLimit).status;
}

}  // namespace tesk::platform
