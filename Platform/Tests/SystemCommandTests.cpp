#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "TeskPlatform/install/SystemCommand.hpp"
#include "TeskPlatform/install/SystemdUnitFileState.hpp"
#include "Testing/ScratchFolder.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stand-in programs print, then wait for a line on a FIFO the test holds (or end at once). Held,
// they are killed at the runner's limit with what they printed kept; a runner without a bound
// returns only once the test lets them go (after 20 s here). Those that end are the control.
TEST(SystemCommandTest, AProgramStillRunningAtTheLimitIsKilledAndReported) {
  const testing::ScratchFolder scratch("tesk-command");
  const fs::path& folder = scratch.path();
  const fs::path hold = folder / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  struct Fifo {
    int fd;
    ~Fifo() { ::close(fd); }
  } holdEnd{::open(hold.c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(holdEnd.fd, 0);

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

}  // namespace
}  // namespace tesk::platform
