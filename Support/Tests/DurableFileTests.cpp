#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "TeskSupport/DurableFile.hpp"
#include "Testing/MissingPrerequisite.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

class DurableFileTest : public ::testing::Test {
 protected:
  DurableFileTest()
      : folder_(fs::temp_directory_path() / ("tesk-durable-" + std::to_string(::getpid()))) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  ~DurableFileTest() override { fs::remove_all(folder_); }

  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path folder_;
};

TEST_F(DurableFileTest, WritesWholeWithTheCallersModeAndNeverThroughALink) {
  const fs::path file = folder_ / "state.json";
  const fs::path victim = folder_ / "victim";
  std::ofstream(victim) << "keep";
  // A link planted where the temporary goes, and the target itself a link.
  fs::create_symlink(victim, file.string() + ".new");
  fs::create_symlink(victim, file);
  const mode_t old = ::umask(0077);
  writeFileDurably(file, "new bytes", {.mode = 0644});
  ::umask(old);

  EXPECT_EQ(contents(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(contents(file), "new bytes");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".new")));

  writeFileDurably(file, "", {.mode = 0600, .temporarySuffix = ".other-new"});
  EXPECT_EQ(contents(file), "");
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Root without CAP_FOWNER (the boot-time restore's set) gives a file to a member: the mode is set
// while the file is still its own.
TEST_F(DurableFileTest, GivesAFileAwayWithoutTheRightToChangeOthersFiles) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root";
  const fs::path file = folder_ / "resolv.conf";
  const fs::path control = folder_ / "members";
  std::ofstream(control) << "theirs";
  ASSERT_EQ(::chown(control.c_str(), 65534, 65534), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(10);
    data[CAP_FOWNER / 32].effective &= ~(1u << (CAP_FOWNER % 32));
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(11);
    // The positive control: another's file can no longer be changed.
    if (::chmod(control.c_str(), 0600) == 0) ::_exit(12);
    try {
      writeFileDurably(file, "nameserver 192.0.2.53\n",
                       {.mode = 0644, .owner = 65534, .group = 65534});
    } catch (...) {
      ::_exit(13);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: capabilities, 12: CAP_FOWNER kept, 13: write failed";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(contents(file), "nameserver 192.0.2.53\n");
}

TEST_F(DurableFileTest, AFailedWriteIsReportedAndLeavesNoTemporary) {
  // No folder to write into.
  EXPECT_THROW(writeFileDurably(folder_ / "missing" / "file", "x"), std::system_error);
  // A rename that cannot replace its target: the target is a folder that holds something.
  const fs::path target = folder_ / "target";
  fs::create_directories(target / "inside");
  try {
    writeFileDurably(target, "x");
    ADD_FAILURE() << "not reported";
  } catch (const std::system_error& error) {
    EXPECT_NE(error.code().value(), 0);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".new")));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST_F(DurableFileTest, ReadsOnlyARegularFileWithinItsBound) {
  const fs::path fifo = folder_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(folder_ / "small") << "0123456789";
  std::ofstream(folder_ / "large") << std::string(11, 'x');
  fs::create_directories(folder_ / "folder");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool fits;
  };
  const Case cases[] = {
      {"regular within the bound", [&](const fs::path& p) { fs::copy_file(folder_ / "small", p); },
       true},
      {"over the bound", [&](const fs::path& p) { fs::copy_file(folder_ / "large", p); }, false},
      {"link to a regular file",
       [&](const fs::path& p) { fs::create_symlink(folder_ / "small", p); }, false},
      {"link to a FIFO", [&](const fs::path& p) { fs::create_symlink(fifo, p); }, false},
      {"a FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"link to /dev/zero", [&](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false},
      {"a folder", [&](const fs::path& p) { fs::create_directory(p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / "subject";
    fs::remove_all(path);
    c.make(path);
    if (c.fits) {
      EXPECT_EQ(readRegularFile(path, 10), "0123456789");
    } else {
      EXPECT_THROW(readRegularFile(path, 10), UnfitFileError);
    }
  }
  EXPECT_EQ(readRegularFile(folder_ / "absent", 10), std::nullopt);
}

TEST_F(DurableFileTest, ATrustedReadChecksTheOpenedFilesOwnerAndMode) {
  const fs::path path = folder_ / "trusted";
  std::ofstream(path) << "admit";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const FileTrust nobodyElseWrites{.owner = ::geteuid(), .forbiddenModeBits = S_IWGRP | S_IWOTH};
  EXPECT_EQ(readRegularFile(path, 10, nobodyElseWrites), "admit");
  EXPECT_THROW(readRegularFile(path, 10, {.owner = ::geteuid() + 1}), UnfitFileError);
  for (const mode_t mode : {0620, 0602}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_THROW(readRegularFile(path, 10, nobodyElseWrites), UnfitFileError);
    EXPECT_EQ(readRegularFile(path, 10), "admit");
  }
}

TEST_F(DurableFileTest, SettingAsideKeepsEveryEarlierFileAndMovesALinkItself) {
  const fs::path file = folder_ / "state.json";
  std::ofstream(file) << "first";
  EXPECT_EQ(setFileAside(file), folder_ / "state.json.unreadable");
  std::ofstream(file) << "second";
  EXPECT_EQ(setFileAside(file), folder_ / "state.json.unreadable.2");
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(setFileAside(file), folder_ / "state.json.unreadable.3");

  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_EQ(contents(folder_ / "state.json.unreadable"), "first");
  EXPECT_EQ(contents(folder_ / "state.json.unreadable.2"), "second");
  EXPECT_EQ(fs::read_symlink(folder_ / "state.json.unreadable.3"), "/dev/zero");
  EXPECT_THROW(setFileAside(file), std::system_error);
}

// Once every name is taken, a file set aside replaces the copy set aside longest ago (not the
// lowest name, nor the newest), and the count stays at the bound.
TEST_F(DurableFileTest, SettingAsideBeyondTheBoundReplacesTheOldestCopy) {
  const fs::path file = folder_ / "state.json";
  auto nameOf = [&](int n) {
    return folder_ / ("state.json.unreadable" + (n > 1 ? "." + std::to_string(n) : std::string()));
  };
  for (int n = 1; n <= maxFilesAside; ++n) {
    std::ofstream(file) << "copy " << n;
    ASSERT_EQ(setFileAside(file), nameOf(n));
  }
  // Set aside at times the test picks: ".unreadable.2" the earliest, ".unreadable.5" next.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int n = 1; n <= maxFilesAside; ++n) {
    const int rank = n == 2 ? 0 : n == 5 ? 1 : n + 1;
    fs::last_write_time(nameOf(n), base + std::chrono::seconds(rank));
  }
  std::ofstream(file) << "newest";
  EXPECT_EQ(setFileAside(file), nameOf(2));
  EXPECT_EQ(contents(nameOf(2)), "newest");
  std::ofstream(file) << "next";
  EXPECT_EQ(setFileAside(file), nameOf(5));
  EXPECT_EQ(contents(nameOf(5)), "next");
  EXPECT_EQ(contents(nameOf(2)), "newest");
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    copies += entry.path().filename().string().rfind("state.json.unreadable", 0) == 0;
  }
  EXPECT_EQ(copies, maxFilesAside);
  EXPECT_FALSE(fs::exists(file));
}

// With every name taken, two things must not stop or reorder the copies: a name that cannot be
// replaced (a folder an admin made there, set aside longest ago), which must be passed by rather
// than refuse every later copy; and a wall clock stepped back (the copies' times all ahead of
// it), after which each new copy must still count as the newest, so the next one replaces an
// older copy and not the one just kept.
TEST_F(DurableFileTest, SettingAsideBeyondTheBoundPassesAFolderByAndOutlivesAClockSteppedBack) {
  const fs::path file = folder_ / "state.json";
  auto nameOf = [&](int n) {
    return folder_ / ("state.json.unreadable" + (n > 1 ? "." + std::to_string(n) : std::string()));
  };
  for (int n = 1; n <= maxFilesAside; ++n) {
    std::ofstream(file) << "copy " << n;
    ASSERT_EQ(setFileAside(file), nameOf(n));
  }
  ASSERT_TRUE(fs::remove(nameOf(3)));
  ASSERT_TRUE(fs::create_directory(nameOf(3)));
  std::ofstream(nameOf(3) / "inside") << "theirs";
  // The copies' times, an hour ahead of the clock: ".unreadable.3" (the folder) the earliest,
  // then ".unreadable.7", then ".unreadable.9", then the rest by name.
  const auto base = fs::file_time_type::clock::now() + std::chrono::hours(1);
  for (int n = 1; n <= maxFilesAside; ++n) {
    const int rank = n == 3 ? 0 : n == 7 ? 1 : n == 9 ? 2 : n + 3;
    fs::last_write_time(nameOf(n), base + std::chrono::seconds(rank));
  }
  std::ofstream(file) << "first after the step";
  ASSERT_EQ(setFileAside(file), nameOf(7));
  std::ofstream(file) << "second after the step";
  EXPECT_EQ(setFileAside(file), nameOf(9));
  EXPECT_EQ(contents(nameOf(7)), "first after the step");
  EXPECT_EQ(contents(nameOf(9)), "second after the step");
  EXPECT_EQ(contents(nameOf(3) / "inside"), "theirs");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace tesk
