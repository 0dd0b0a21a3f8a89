// The state folder's owner: a serving process against a restore, each against its own kind, a
// service's wait that ends when the restore lets go, and a child the holder executes holding
// nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TeskPlatform/tunnel/StateFolderLock.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Refusal = StateFolderLock::Refusal;

class StateFolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("tesk-lock-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // What the asker got: "acquired", "live service" or "timed out".
  static std::string outcome(const StateFolderLock::Acquired& acquired) {
    if (acquired) return "acquired";
    return acquired.refusal == Refusal::liveService ? "live service" : "timed out";
  }

  fs::path folder_;
};

// Each kind of holder against each kind of asker (asking without patience): a service is
// refused at once by a live service and waits out a restore; a restore is refused at once by a
// live service and waits out another restore. No holder: both get it.
TEST_F(StateFolderLockTest, WhoHoldsTheFolderDecidesWhatEachAskerGets) {
  struct Case {
    const char* holder;
    std::function<StateFolderLock::Acquired(const fs::path&)> hold;
    const char* service;
    const char* restore;
  };
  const std::vector<Case> cases = {
      {"nobody", [](const fs::path&) { return StateFolderLock::Acquired{}; }, "acquired",
       "acquired"},
      {"a serving process",
       [](const fs::path& folder) { return StateFolderLock::forService(folder, 0ms); },
       "live service", "live service"},
      {"a restore", [](const fs::path& folder) { return StateFolderLock::forRestore(folder, 0ms); },
       "timed out", "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    const auto held = c.hold(folder_);
    ASSERT_EQ(held.lock.has_value(), std::string(c.holder) != "nobody");
    EXPECT_EQ(outcome(StateFolderLock::forService(folder_, 0ms)), c.service);
    EXPECT_EQ(outcome(StateFolderLock::forRestore(folder_, 0ms)), c.restore);
  }
  // Once every holder above has let go, the folder is free again.
  EXPECT_EQ(outcome(StateFolderLock::forService(folder_, 0ms)), "acquired");
}

// A service that meets a restore waits for it and gets the folder when that restore ends (its
// patience is far longer than the test). The holder lets go only once the service is seen
// waiting: it then holds the first lock, which a restore's probe reports as a live service
// without taking anything; a service that gave up at once is seen as done instead.
TEST_F(StateFolderLockTest, AServiceThatMeetsARestoreWaitsAndGetsTheFolder) {
  auto holder = StateFolderLock::forRestore(folder_, 0ms);
  ASSERT_TRUE(holder);
  std::atomic<bool> done{false};
  std::string got;
  std::thread waiter([&] {
    got = outcome(StateFolderLock::forService(folder_, 60s));
    done = true;
  });
  while (!done && outcome(StateFolderLock::forRestore(folder_, 0ms)) != "live service") {
    std::this_thread::yield();
  }
  holder.lock.reset();
  waiter.join();
  EXPECT_EQ(got, "acquired");
}

// The firewall helper is executed by the service: a child that outlives the service's hold
// (here: one still running after the holder let go) must not keep the folder.
TEST_F(StateFolderLockTest, AnExecutedChildDoesNotHoldTheFolder) {
  auto held = StateFolderLock::forService(folder_, 0ms);
  ASSERT_TRUE(held);
  // `cat` waits on a pipe this test holds open, so it runs until the test lets it end.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
  char cat[] = "cat";
  char* argv[] = {cat, nullptr};
  char* environment[] = {nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawnp(&child, "cat", &actions, nullptr, argv, environment), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ends[0]);

  held.lock.reset();
  EXPECT_EQ(outcome(StateFolderLock::forService(folder_, 0ms)), "acquired");
  // The control: while this process holds it, the folder is refused.
  const auto again = StateFolderLock::forService(folder_, 0ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(outcome(StateFolderLock::forService(folder_, 0ms)), "live service");

  ::close(ends[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tesk::platform
