// What an undo of resolv.conf keeps and what it leaves: the member's file when another program
// took our place, copies set aside whatever stands in the state folder, and a file whose writer
// still holds it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TeskPlatform/tunnel/ResolvConfFile.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ResolvConfKeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tesk-resolvconf-keeping-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "etc");
    fs::create_directories(state());
    fs::create_directories(root_ / "locks");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path etc() const { return root_ / "etc" / "resolv.conf"; }
  fs::path state() const { return root_ / "state"; }
  ResolvConfFile file(int ownHold = -1) const {
    return ResolvConfFile(etc(), state(), root_ / "locks", ownHold);
  }
  // Installs over the member's file; returns the journal's last record, `held` the lock.
  Json::Value install(int* held = nullptr) {
    std::ofstream(etc(), std::ios::trunc) << original_;
    Json::Value last;
    const int fd = file().install({"10.8.0.1"}, [&](const Json::Value& record) { last = record; });
    if (held) {
      *held = fd;
    } else if (fd >= 0) {
      ::close(fd);
    }
    return last;
  }
  // Another program's file in our place: a link to a local stub, as a resolver daemon makes.
  void replacedByALink() {
    std::ofstream(root_ / "etc" / "stub.conf") << "nameserver 127.0.0.53\n";
    fs::remove(etc());
    fs::create_symlink("stub.conf", etc());
  }
  std::vector<std::string> linesWith(const std::vector<LogLine>& lines, const std::string& text) {
    std::vector<std::string> found;
    for (const LogLine& line : lines) {
      if (line.message.find(text) != std::string::npos) found.push_back(line.message);
    }
    return found;
  }

  const std::string original_ = "# the member's own\nnameserver 192.0.2.53\n";
  fs::path root_;
};

// After a crash another program put its file in our place (a link to a local stub; or a file
// rewritten during a stop): it stays, and the member's file that stood before the tunnel is kept
// in the state folder with a log line naming it, whether the journal's record is at hand or lost.
// The control: a crash before our file went in leaves nothing to keep.
TEST_F(ResolvConfKeepingTest, TheMembersFileIsKeptWhenAnotherProgramTookOurPlace) {
  struct Case {
    const char* name;
    std::function<void()> replace;
    bool recorded;
  };
  const Case cases[] = {
      {"a link, with the record", [&] { replacedByALink(); }, true},
      {"a link, the record lost", [&] { replacedByALink(); }, false},
      {"a file rewritten, with the record",
       [&] { std::ofstream(etc(), std::ios::trunc) << "nameserver 203.0.113.53\n"; }, true},
  };
  const fs::path kept = state() / ResolvConfFile::keptName;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    fs::create_directories(state());
    fs::remove(etc());
    const Json::Value record = install();
    c.replace();
    const std::string theirs = fs::is_symlink(etc()) ? "" : read(etc());
    std::vector<LogLine> logged;
    {
      LogCaptureSink capture([&](const LogLine& line) { logged.push_back(line); });
      if (c.recorded) {
        EXPECT_EQ(file().undo(record), "");
      } else {
        ASSERT_TRUE(file().hasUnrecorded());
        EXPECT_EQ(file().undoWithoutRecord(), "");
      }
    }
    EXPECT_EQ(fs::is_symlink(etc()), theirs.empty());
    if (!theirs.empty()) {
      EXPECT_EQ(read(etc()), theirs);
    }
    EXPECT_EQ(read(kept), original_);
    EXPECT_EQ(linesWith(logged, kept.string()).size(), 1u);
    EXPECT_FALSE(fs::exists(state() / ResolvConfFile::backupName));
    EXPECT_FALSE(fs::exists(state() / ResolvConfFile::originalName));
    EXPECT_FALSE(file().hasUnrecorded());
  }

  // The control: killed after the record and the backup, before our file went in.
  fs::remove_all(state());
  fs::create_directories(state());
  std::ofstream(etc(), std::ios::trunc) << original_;
  std::ofstream(state() / ResolvConfFile::backupName) << original_;
  EXPECT_EQ(file().undoWithoutRecord(), "");
  EXPECT_EQ(read(etc()), original_);
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(state() / ResolvConfFile::backupName));
}

// Whatever stands at any name in the state folder (a folder at the names the copies were once
// written under first), an edited file of ours and one that nothing says the predecessor of are
// still set aside, what stood before comes back, and nothing stray is left beside the copies.
TEST_F(ResolvConfKeepingTest, CopiesAreSetAsideWhateverStandsInTheStateFolder) {
  for (const char* name :
       {"resolv.conf.edited.teskvpn-new", "resolv.conf.unrecorded.teskvpn-new"}) {
    fs::create_directories(state() / name);
  }
  // Ours edited: the edits are kept, the member's file comes back.
  const Json::Value record = install();
  const std::string edited = read(etc()) + "options edns0\n";
  std::ofstream(etc(), std::ios::trunc) << edited;
  EXPECT_EQ(file().undo(record), "");
  EXPECT_EQ(read(etc()), original_);
  EXPECT_EQ(read(state() / ResolvConfFile::editedName), edited);

  // Ours of an earlier release, with no lines that name what stood before and no backup: moved
  // into the state folder.
  const std::string earlier = ResolvConfFile::contentFor({"10.8.0.1"});
  std::ofstream(etc(), std::ios::trunc) << earlier;
  EXPECT_EQ(file().undoWithoutRecord(), "");
  EXPECT_FALSE(fs::exists(etc()));
  EXPECT_EQ(read(state() / ResolvConfFile::unrecordedName), earlier);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"resolv.conf.edited", "resolv.conf.edited.teskvpn-new",
                                             "resolv.conf.unrecorded",
                                             "resolv.conf.unrecorded.teskvpn-new"}));
}

// The process that installed the file holds a lock on it while it stands: every undo through
// another open file description (another process, another namespace, another /run) leaves the
// file, the backup and its record alone and says so, with the record or without, and the
// journal's record reads as held. Through the holder's own descriptor, or once it is closed (the
// holder gone), the same undo puts the member's file back. A file that another program put in
// our place is no longer held.
TEST_F(ResolvConfKeepingTest, AFileItsWriterStillHoldsIsLeftToIt) {
  int held = -1;
  const Json::Value record = install(&held);
  ASSERT_GE(held, 0);
  const std::string ours = read(etc());
  std::vector<LogLine> logged;
  {
    LogCaptureSink capture([&](const LogLine& line) { logged.push_back(line); });
    EXPECT_TRUE(file().heldAsWritten(record));
    EXPECT_FALSE(file().undo(record).empty());
    EXPECT_TRUE(file().hasUnrecorded());
    EXPECT_FALSE(file().undoWithoutRecord().empty());
  }
  EXPECT_EQ(read(etc()), ours);
  EXPECT_EQ(read(state() / ResolvConfFile::backupName), original_);
  EXPECT_TRUE(fs::exists(state() / ResolvConfFile::originalName));
  EXPECT_EQ(linesWith(logged, "resolv.conf is the live tunnel's").size(), 2u);

  // The holder's own undo is not refused by its own lock.
  EXPECT_FALSE(file(held).heldAsWritten(record));
  EXPECT_EQ(file(held).undo(record), "");
  EXPECT_EQ(read(etc()), original_);
  ::close(held);

  // The holder gone: the undo of anyone puts the file back.
  const Json::Value second = install(&held);
  ASSERT_GE(held, 0);
  ::close(held);
  EXPECT_FALSE(file().heldAsWritten(second));
  EXPECT_EQ(file().undo(second), "");
  EXPECT_EQ(read(etc()), original_);

  // Replaced by another program (renamed over): the lock went with our file's inode.
  const Json::Value third = install(&held);
  ASSERT_GE(held, 0);
  const std::string again = read(etc());
  std::ofstream(root_ / "etc" / "copy") << again;
  fs::rename(root_ / "etc" / "copy", etc());
  EXPECT_FALSE(file().heldAsWritten(third));
  EXPECT_EQ(file().undo(third), "");
  EXPECT_EQ(read(etc()), original_);
  ::close(held);
}

}  // namespace
}  // namespace tesk::platform
