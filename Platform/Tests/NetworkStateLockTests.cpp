// The network state's owner: a serving process against a restore, each against its own kind, a
// service's wait that ends when the restore lets go, a child the holder executes holding
// nothing, and a lock that cannot be taken at all.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TeskPlatform/tunnel/NetworkStateLock.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Refusal = NetworkStateLock::Refusal;

class NetworkStateLockTest : public ::testing::Test {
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
  static std::string outcome(const NetworkStateLock::Acquired& acquired) {
    if (acquired) return "acquired";
    switch (acquired.refusal) {
      case Refusal::liveService:
        return "live service";
      case Refusal::timedOut:
        return "timed out";
      case Refusal::unavailable:
        return "unavailable";
    }
    return "?";
  }

  fs::path folder_;  // the lock files' folder
};

// Each kind of holder against each kind of asker (asking without patience): a service is
// refused at once by a live service and waits out a restore; a restore is refused at once by a
// live service and waits out another restore. No holder: both get it.
TEST_F(NetworkStateLockTest, WhoHoldsTheFolderDecidesWhatEachAskerGets) {
  struct Case {
    const char* holder;
    std::function<NetworkStateLock::Acquired(const fs::path&)> hold;
    const char* service;
    const char* restore;
  };
  const std::vector<Case> cases = {
      {"nobody", [](const fs::path&) { return NetworkStateLock::Acquired{}; }, "acquired",
       "acquired"},
      {"a serving process",
       [](const fs::path& folder) { return NetworkStateLock::forService(0ms, folder); },
       "live service", "live service"},
      {"a restore",
       [](const fs::path& folder) { return NetworkStateLock::forRestore(0ms, folder); },
       "timed out", "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    const auto held = c.hold(folder_);
    ASSERT_EQ(held.lock.has_value(), std::string(c.holder) != "nobody");
    EXPECT_EQ(outcome(NetworkStateLock::forService(0ms, folder_)), c.service);
    EXPECT_EQ(outcome(NetworkStateLock::forRestore(0ms, folder_)), c.restore);
  }
  // Once every holder above has let go, the folder is free again.
  EXPECT_EQ(outcome(NetworkStateLock::forService(0ms, folder_)), "acquired");
}

// A service that meets a restore waits for it and gets the folder when that restore ends (its
// patience is far longer than the test). The holder lets go only once the service is seen
// waiting: it then holds the first lock, which a restore's probe reports as a live service
// without taking anything; a service that gave up at once is seen as done instead.
TEST_F(NetworkStateLockTest, AServiceThatMeetsARestoreWaitsAndGetsTheFolder) {
  auto holder = NetworkStateLock::forRestore(0ms, folder_);
  ASSERT_TRUE(holder);
  std::atomic<bool> done{false};
  std::string got;
  std::thread waiter([&] {
    got = outcome(NetworkStateLock::forService(60s, folder_));
    done = true;
  });
  while (!done && outcome(NetworkStateLock::forRestore(0ms, folder_)) != "live service") {
    std::this_thread::yield();
  }
  holder.lock.reset();
  waiter.join();
  EXPECT_EQ(got, "acquired");
}

// Whether a namespace's lock is held is told without taking anything (an undo in another
// namespace asks it of the namespace that wrote what it finds): either holder's byte counts, a
// file nobody holds or none at all is no holder, and the probe makes no file. Only an identity's
// form names a file: what names one is read from files an admin may edit.
TEST_F(NetworkStateLockTest, AHolderOfEitherKindIsSeenWithoutTakingAnything) {
  const std::string identity = NetworkStateLock::namespaceIdentity();
  ASSERT_TRUE(NetworkStateLock::isIdentity(identity)) << identity;
  EXPECT_EQ(folder_ / ("net-" + identity + ".lock"), NetworkStateLock::pathFor(folder_));
  EXPECT_FALSE(NetworkStateLock::heldFor(identity, folder_));
  EXPECT_FALSE(fs::exists(NetworkStateLock::pathFor(folder_)));
  struct Case {
    const char* holder;
    std::function<NetworkStateLock::Acquired()> hold;
    const char* serviceAfterProbe;  // what the holder's kind still gives a service
  };
  const std::vector<Case> cases = {
      {"a serving process", [&] { return NetworkStateLock::forService(0ms, folder_); },
       "live service"},
      {"a restore", [&] { return NetworkStateLock::forRestore(0ms, folder_); }, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    const auto held = c.hold();
    ASSERT_TRUE(held);
    EXPECT_TRUE(NetworkStateLock::heldFor(identity, folder_));
    EXPECT_EQ(outcome(NetworkStateLock::forService(0ms, folder_)), c.serviceAfterProbe);
  }
  EXPECT_FALSE(NetworkStateLock::heldFor(identity, folder_));
  EXPECT_EQ(outcome(NetworkStateLock::forService(0ms, folder_)), "acquired");
  for (const char* unfit : {"", "4", "4-", "-4026531840", "4-4026531840/../../x", "../4-1",
                            "4-40265-31840", "a-1", "4-123456789012345678901"}) {
    SCOPED_TRACE(unfit);
    EXPECT_FALSE(NetworkStateLock::isIdentity(unfit));
    EXPECT_THROW(NetworkStateLock::heldFor(unfit, folder_), std::system_error);
  }
}

// The firewall helper is executed by the service: a child that outlives the service's hold
// (here: one still running after the holder let go) must not keep the folder.
TEST_F(NetworkStateLockTest, AnExecutedChildDoesNotHoldTheFolder) {
  auto held = NetworkStateLock::forService(0ms, folder_);
  ASSERT_TRUE(held);
  // `cat` waits on a pipe this test holds open, so it runs until the test lets it end. Its echo
  // of a line says that it runs as `cat`: its exec, which closes the descriptors it was forked
  // with, is over (the kernel wakes the spawner before that).
  int ends[2];
  int echo[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(echo, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, echo[1], STDOUT_FILENO);
  char cat[] = "cat";
  char* argv[] = {cat, nullptr};
  char* environment[] = {nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawnp(&child, "cat", &actions, nullptr, argv, environment), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ends[0]);
  ::close(echo[1]);
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  char got = 0;
  ASSERT_EQ(::read(echo[0], &got, 1), 1);
  ::close(echo[0]);

  held.lock.reset();
  EXPECT_EQ(outcome(NetworkStateLock::forService(0ms, folder_)), "acquired");
  // The control: while this process holds it, the folder is refused.
  const auto again = NetworkStateLock::forService(0ms, folder_);
  ASSERT_TRUE(again);
  EXPECT_EQ(outcome(NetworkStateLock::forService(0ms, folder_)), "live service");

  ::close(ends[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A lock that cannot be taken for any other reason than a holder is told apart from a holder, with
// the path and the system's reason, and makes nothing; each fault has a positive control: the
// same folder mended gives the lock.
TEST_F(NetworkStateLockTest, ALockThatCannotBeTakenIsToldApartFromAHolder) {
  const fs::path lockFile = NetworkStateLock::pathFor(folder_);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  const fs::path elsewhere = folder_.string() + "-elsewhere";
  const std::vector<Case> cases = {
      {"the lock file a folder", [&] { fs::create_directories(lockFile); },
       [&] { fs::remove(lockFile); }},
      {"the lock file a link",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_symlink(elsewhere / "target", lockFile);
       },
       [&] { fs::remove(lockFile); }},
      {"the lock file written by others",
       [&] {
         std::ofstream{lockFile};
         fs::permissions(lockFile, fs::perms::others_write, fs::perm_options::add);
       },
       [&] { fs::remove(lockFile); }},
      {"the folder a link",
       [&] {
         fs::remove_all(folder_);
         fs::create_directories(elsewhere);
         fs::create_symlink(elsewhere, folder_);
       },
       [&] {
         fs::remove(folder_);
         fs::create_directories(folder_);
       }},
      {"the folder a file",
       [&] {
         fs::remove_all(folder_);
         std::ofstream{folder_};
       },
       [&] {
         fs::remove(folder_);
         fs::create_directories(folder_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const auto service = NetworkStateLock::forService(0ms, folder_);
    EXPECT_EQ(outcome(service), "unavailable");
    EXPECT_NE(service.why.find(folder_.string()), std::string::npos) << service.why;
    EXPECT_EQ(outcome(NetworkStateLock::forRestore(0ms, folder_)), "unavailable");
    EXPECT_FALSE(fs::exists(elsewhere / "target"));
    c.mend();
    EXPECT_EQ(outcome(NetworkStateLock::forService(0ms, folder_)), "acquired");
    fs::remove_all(elsewhere);
    fs::remove(lockFile);  // made by the control
  }
}

// A serving process keeps its claim before each start: a lock file removed (alone or with its
// folder) is made and taken again, so a second serving process is refused afterwards; a file
// that another process took meanwhile is not this one's, and its start is refused, naming the
// file; one that cannot be made is told apart.
TEST_F(NetworkStateLockTest, AServingProcessKeepsItsClaimOrSaysWhoHasIt) {
  const fs::path lockFile = NetworkStateLock::pathFor(folder_);
  struct Case {
    const char* name;
    // Does it to the lock file; what it returns holds a lock until the case ends.
    std::function<NetworkStateLock::Acquired()> meanwhile;
    bool held;
    bool remade;
    const char* refusal;
  };
  const auto nothing = [] { return NetworkStateLock::Acquired{}; };
  const std::vector<Case> cases = {
      {"the file as it was", nothing, true, false, ""},
      {"the file removed",
       [&] {
         fs::remove(lockFile);
         return NetworkStateLock::Acquired{};
       },
       true, true, ""},
      {"the folder removed",
       [&] {
         fs::remove_all(folder_);
         return NetworkStateLock::Acquired{};
       },
       true, true, ""},
      {"another file put in its place",
       [&] {
         fs::remove(lockFile);
         std::ofstream{lockFile};
         fs::permissions(lockFile, fs::perms::owner_read | fs::perms::owner_write);
         return NetworkStateLock::Acquired{};
       },
       true, true, ""},
      {"the file removed, then a second serving process",
       [&] {
         fs::remove(lockFile);
         return NetworkStateLock::forService(0ms, folder_);
       },
       false, false, "live service"},
      {"the file removed, then a restore",
       [&] {
         fs::remove(lockFile);
         return NetworkStateLock::forRestore(0ms, folder_);
       },
       false, false, "timed out"},
      {"the folder removed, then a file in its place",
       [&] {
         fs::remove_all(folder_);
         std::ofstream{folder_};
         return NetworkStateLock::Acquired{};
       },
       false, false, "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    auto serving = NetworkStateLock::forService(0ms, folder_);
    ASSERT_TRUE(serving);
    const auto other = c.meanwhile();
    ASSERT_EQ(static_cast<bool>(other),
              std::string(c.refusal) == "live service" || std::string(c.refusal) == "timed out");
    const NetworkStateLock::Claim claim = serving.lock->keep();
    EXPECT_EQ(claim.held, c.held) << claim.why;
    EXPECT_EQ(claim.remade, c.remade);
    if (!c.held) {
      EXPECT_EQ(outcome(NetworkStateLock::Acquired{std::nullopt, claim.refusal, claim.why}),
                c.refusal);
      EXPECT_NE(claim.why.find(folder_.string()), std::string::npos) << claim.why;
      continue;
    }
    // The claim holds again: a second serving process and a restore are refused, and the file
    // at the path is the one it holds (kept once more, nothing is made).
    EXPECT_EQ(outcome(NetworkStateLock::forService(0ms, folder_)), "live service");
    EXPECT_EQ(outcome(NetworkStateLock::forRestore(0ms, folder_)), "live service");
    EXPECT_TRUE(NetworkStateLock::heldFor(NetworkStateLock::namespaceIdentity(), folder_));
    const NetworkStateLock::Claim again = serving.lock->keep();
    EXPECT_TRUE(again.held);
    EXPECT_FALSE(again.remade);
  }
  fs::remove(folder_);
  fs::create_directories(folder_);
}

}  // namespace
}  // namespace tesk::platform
