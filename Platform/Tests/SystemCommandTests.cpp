#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "TeskPlatform/install/SystemCommand.hpp"
#include "TeskPlatform/install/SystemdUnitFileState.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/ScratchFolder.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A FIFO the test holds open for reading and writing: a program that reads a line from it waits
// until the test writes one (no end of file while the test holds it).
struct HeldFifo {
  int fd = -1;
  ~HeldFifo() {
    if (fd >= 0) ::close(fd);
  }
  void make(const fs::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
};

// Stand-in programs print, then wait for a line on a FIFO the test holds (or end at once). Held,
// they are killed at the runner's limit with what they printed kept; a runner without a bound
// returns only once the test lets them go (after 20 s here). Those that end are the control.
TEST(SystemCommandTest, AProgramStillRunningAtTheLimitIsKilledAndReported) {
  const testing::ScratchFolder scratch("tesk-command");
  const fs::path& folder = scratch.path();
  const fs::path hold = folder / "hold";
  HeldFifo holdEnd;
  ASSERT_NO_FATAL_FAILURE(holdEnd.make(hold));

  struct Case {
    const char* name;
    std::string script;
    bool capture;
    SystemCommandResult expected;
  };
  const std::string wait = "read line <" + hold.string() + "\n";
  const Case cases[] = {
      {"prints and waits", "echo masked\n" + wait, true, {128 + SIGKILL, true, "masked\n"}},
      {"waits with its output closed", "exec >&-\n" + wait, true, {128 + SIGKILL, true, ""}},
      {"waits, output not asked for", wait, false, {128 + SIGKILL, true, ""}},
      {"prints and ends (control)", "echo enabled\nexit 3\n", true, {3, false, "enabled\n"}},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = folder / ("program-" + std::to_string(row++));
    std::ofstream(program) << "#!/bin/sh\n" << c.script;
    fs::permissions(program, fs::perms::owner_all);
    auto outcome = std::async(std::launch::async, [&] {
      return runBoundedCommand({program.string()}, 3000ms, c.capture);
    });
    const bool bounded = outcome.wait_for(20s) == std::future_status::ready;
    if (!bounded) {
      // Lets it end, so that the test can.
      ASSERT_EQ(::write(holdEnd.fd, "go\n", 3), 3);
    }
    EXPECT_TRUE(bounded) << "still waiting for the program 20 s past its 3 s limit";
    const SystemCommandResult result = outcome.get();
    EXPECT_EQ(result.status, c.expected.status);
    EXPECT_EQ(result.timedOut, c.expected.timedOut);
    EXPECT_EQ(result.output, c.expected.output);
  }

  // The mask check over such a systemctl says that it had no answer in time.
  const fs::path systemctl = folder / "systemctl";
  std::ofstream(systemctl) << "#!/bin/sh\n" << wait;
  fs::permissions(systemctl, fs::perms::owner_all);
  EXPECT_THROW(systemdUnitFileState("teskvpn.socket", systemctl.string(), 3000ms),
               UnitFileStateTimeout);
  std::ofstream(systemctl, std::ios::trunc) << "#!/bin/sh\necho masked-runtime\n";
  EXPECT_EQ(systemdUnitFileState("teskvpn.socket", systemctl.string(), 5s), "masked-runtime");
}

// The set-user-ID-root stand-in of the test below (a copy of this program): becomes root in full,
// as pkexec's program does, writes its process id to "root" beside itself and waits for a line on
// "hold" there. Skips itself anywhere else.
TEST(SystemCommandTest, DISABLED_BecomesRootAndWaits) {
  if (::geteuid() != 0 || ::getuid() == 0) GTEST_SKIP() << "runs as the set-user-ID stand-in only";
  if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return;
  const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
  std::ofstream(folder / "root") << ::getpid() << "\n";
  std::ifstream hold(folder / "hold");
  std::string line;
  std::getline(hold, line);
}

// A program that became root by the limit may not be killed by the member's process that ran it
// (pkexec's program after the password): the runner reports the time-out at the limit instead of
// waiting for it. Run by a thread with a member's credentials; the stand-in waits for a line the
// test holds. A runner that waits for it returns only once the test lets it go (after 30 s).
TEST(SystemCommandTest, AProgramThatBecameRootIsReportedAtTheLimitNotWaitedFor) {
  if (::geteuid() != 0)
    TESK_PREREQUISITE_MISSING() << "needs root to install a set-user-ID stand-in";
  const testing::ScratchFolder scratch("tesk-command-root");
  const fs::path& folder = scratch.path();
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path standIn = folder / "stand-in";
  ASSERT_TRUE(fs::copy_file(fs::read_symlink("/proc/self/exe"), standIn));
  ASSERT_EQ(::chown(standIn.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(standIn.c_str(), 04755), 0);
  const fs::path hold = folder / "hold";
  HeldFifo holdEnd;
  ASSERT_NO_FATAL_FAILURE(holdEnd.make(hold));

  // Long enough for the stand-in to start and become root on a busy machine: a runner that
  // reached its limit before that killed it as the member, which the test tells apart below.
  constexpr auto limit = 8000ms;
  std::promise<SystemCommandResult> outcome;
  auto reported = outcome.get_future();
  std::thread member([&] {
    // Raw system calls: only this thread becomes the member.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      outcome.set_value({});
      return;
    }
    outcome.set_value(
        runBoundedCommand({standIn.string(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=SystemCommandTest.DISABLED_BecomesRootAndWaits"},
                          limit));
  });
  const bool bounded = reported.wait_for(limit + 30s) == std::future_status::ready;
  // The stand-in, which the runner could not end, is still there: root, and waiting.
  std::ifstream rootFile(folder / "root");
  pid_t standInPid = 0;
  rootFile >> standInPid;
  const bool stillRunning = standInPid > 0 && ::kill(standInPid, 0) == 0;
  ASSERT_EQ(::write(holdEnd.fd, "go\n", 3), 3);  // lets it end, so that the test can
  member.join();
  ASSERT_GT(standInPid, 0) << "the stand-in did not become root within the limit";
  EXPECT_TRUE(bounded) << "still waiting for the program 30 s past its limit";
  EXPECT_TRUE(stillRunning) << "the stand-in did not outlive the runner's limit";
  const SystemCommandResult result = reported.get();
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.status, notEndedStatus);
}

}  // namespace
}  // namespace tesk::platform
