#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>

#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"
#include "Testing/ScratchFolder.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in helper writes its process id, takes the request, answers (or closes its end without
// an answer), and then waits for a line on a FIFO that the test holds: it ends only when the test
// lets it. The filter's time-out is 3 s; a filter that waits for the helper's end without a
// bound returns only once the test lets the helper go (after 20 s here).
TEST(NftablesPacketFilterTest, AHelperThatAnswersAndThenDoesNotEndHoldsTheTransactionNoLonger) {
  const testing::ScratchFolder scratch("tesk-nft-helper");
  const fs::path& folder = scratch.path();

  struct Case {
    const char* name;
    bool answers;
    bool letGoFirst;     // the helper is let go before the transaction: it ends on its own
    const char* reason;  // "" for a removal that succeeded
  };
  const Case cases[] = {
      {"answers and ends (control)", true, true, ""},
      {"answers and does not end", true, false, ""},
      {"closes its end without an answer and does not end", false, false,
       "was killed by signal 9 without an answer"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path fifo = folder / ("hold-" + std::to_string(row));
    const fs::path pidFile = folder / ("pid-" + std::to_string(row));
    const fs::path helper = folder / ("helper-" + std::to_string(row) + ".sh");
    ++row;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading and writing: the helper's open never waits, its read waits for us.
    const int hold = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hold, 0);
    std::ofstream(helper) << "#!/bin/sh\n"
                          << "echo $$ >" << pidFile << ".tmp && /bin/mv " << pidFile << ".tmp "
                          << pidFile << "\n"
                          << "/bin/cat >/dev/null\n"
                          << (c.answers ? "printf '\\000\\000\\000\\000\\000\\000\\000\\000'\n"
                                        : "")
                          << "exec 0<&- 1>&-\n"
                          << "read line <" << fifo << "\n";
    fs::permissions(helper, fs::perms::owner_all);
    if (c.letGoFirst) {
      ASSERT_EQ(::write(hold, "go\n", 3), 3);
    }

    NftablesPacketFilter filter(helper);
    filter.setTransactionTimeout(3000ms);
    auto outcome = std::async(std::launch::async, [&]() -> std::string {
      try {
        return filter.remove() ? "" : "nothing removed";
      } catch (const std::system_error& error) {
        return error.what();
      }
    });
    const bool bounded = outcome.wait_for(20s) == std::future_status::ready;
    if (!bounded) {
      // Let the helper go, so that the filter returns and the test can end.
      EXPECT_EQ(::write(hold, "go\n", 3), 3);
    }
    EXPECT_TRUE(bounded) << "the removal was still waiting for a helper that had answered, 20 s "
                            "past its 3 s time-out";
    const std::string result = outcome.get();
    if (*c.reason) {
      EXPECT_NE(result.find(c.reason), std::string::npos) << result;
    } else {
      EXPECT_EQ(result, "");
    }
    // Whichever way it went, the helper is gone (killed and reaped), not left waiting.
    std::string pid;
    std::ifstream(pidFile) >> pid;
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "helper " << pid << " still there";
    EXPECT_EQ(errno, ESRCH);
    ::close(hold);
  }
}

}  // namespace
}  // namespace tesk::platform
