// resolv.conf replaced and put back: a file, a symbolic link, none at all, one another program
// put in our place, and ours edited meanwhile.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TeskPlatform/tunnel/NetworkStateLock.hpp"
#include "TeskPlatform/tunnel/ResolvConfFile.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;

// Where what stood before is kept beside the backup (ResolvConfFile::originalName).
constexpr const char* kOriginal = "resolv.conf.original.json";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ResolvConfFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tesk-resolvconf-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "state");
    fs::create_directories(root_ / "run");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path etc() const { return root_ / "etc" / "resolv.conf"; }
  ResolvConfFile file() const { return ResolvConfFile(etc(), root_ / "state"); }
  // The process that installed (the holder of `held`) gone, as after a kill or a stop.
  static void writerGone(int held) {
    if (held >= 0) ::close(held);
  }
  // Installs, keeping the last record the journal would hold; the writer then goes.
  Json::Value install() {
    Json::Value last;
    writerGone(file().install({"10.8.0.1", "fd00:8::1"},
                              [&](const Json::Value& record) { last = record; }));
    return last;
  }

  fs::path root_;
};

TEST_F(ResolvConfFileTest, AFileComesBackByteForByteWithItsMode) {
  const std::string original = "# the machine's own\nnameserver 192.0.2.53\nsearch lan\n\n\t";
  std::ofstream(etc(), std::ios::binary) << original;
  ::chmod(etc().c_str(), 0640);
  const Json::Value record = install();
  EXPECT_EQ(read(etc()).rfind("# Written by TeskVPN while its tunnel is up; the previous file "
                              "returns when it goes down.\nnameserver 10.8.0.1\nnameserver "
                              "fd00:8::1\n# ",
                              0),
            0u)
      << read(etc());
  file().undo(record);
  EXPECT_EQ(read(etc()), original);
  struct stat st {};
  ASSERT_EQ(::stat(etc().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(root_ / "state" / ResolvConfFile::backupName));
}

TEST_F(ResolvConfFileTest, ALinkIsReplacedNotWrittenThroughAndComesBackAsALink) {
  std::ofstream(root_ / "run" / "stub.conf") << "nameserver 127.0.0.53\n";
  fs::create_symlink("../run/stub.conf", etc());
  const Json::Value record = install();
  EXPECT_FALSE(fs::is_symlink(etc()));
  EXPECT_EQ(read(root_ / "run" / "stub.conf"), "nameserver 127.0.0.53\n");
  file().undo(record);
  ASSERT_TRUE(fs::is_symlink(etc()));
  EXPECT_EQ(fs::read_symlink(etc()), "../run/stub.conf");
}

TEST_F(ResolvConfFileTest, NoFileBeforeMeansNoFileAfter) {
  const Json::Value record = install();
  EXPECT_TRUE(fs::exists(etc()));
  file().undo(record);
  EXPECT_FALSE(fs::exists(etc()));
}

TEST_F(ResolvConfFileTest, AFileAnotherProgramPutInOurPlaceIsLeftAlone) {
  int changedLines = 0;
  LogCaptureSink capture([&](const LogLine& line) {
    if (line.message.find("changed by another program") != std::string::npos) ++changedLines;
  });
  std::ofstream(etc()) << "nameserver 192.0.2.53\n";
  const Json::Value record = install();
  std::ofstream(root_ / "etc" / "other") << "nameserver 203.0.113.53\n";
  fs::rename(root_ / "etc" / "other", etc());
  file().undo(record);
  EXPECT_EQ(read(etc()), "nameserver 203.0.113.53\n");
  EXPECT_FALSE(file().hasUnrecorded());
  EXPECT_EQ(changedLines, 1);
}

// A file whose bytes are those the journal recorded is ours even without our header line (an
// earlier release wrote none): what stood before comes back. One byte more and it is another's
// (the control).
TEST_F(ResolvConfFileTest, AFileTheJournalRecordedIsOursWithoutOurHeader) {
  for (const bool asRecorded : {true, false}) {
    SCOPED_TRACE(asRecorded ? "as recorded" : "one byte more");
    std::ofstream(etc()) << "nameserver 192.0.2.53\n";
    Json::Value record = install();
    const std::string earlier = "nameserver 198.51.100.53\n";
    std::ofstream(root_ / "etc" / "earlier") << earlier + (asRecorded ? "" : "#");
    fs::rename(root_ / "etc" / "earlier", etc());
    record["hash"] = crypto::sha256Hex(earlier);
    file().undo(record);
    EXPECT_EQ(read(etc()), asRecorded ? "nameserver 192.0.2.53\n" : earlier + "#");
  }
}

// Our file edited while it stood (kill -9, then the next start; or a clean stop): whether the
// journal's record is there or the state folder went, the undo and the sweep by marks after it
// judge the file alike. What stood before comes back byte for byte with its mode, and the edited
// file is kept whole in the state folder, with a log line naming the copy.
TEST_F(ResolvConfFileTest, AnEditedFileOfOursGivesBackTheOriginalAndKeepsTheEdits) {
  const std::string original = "# the machine's own\nnameserver 192.0.2.53\nsearch lan\n";
  const fs::path state = root_ / "state";
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
    bool recorded;  // the journal's record is there; else the state folder is gone
  };
  const auto appendLine = [](std::string ours) { return ours + "options edns0\n"; };
  const auto keepHeaderRewriteRest = [](std::string ours) {
    return ours.substr(0, ours.find('\n') + 1) + "nameserver 203.0.113.53\nsearch corp\n";
  };
  const auto spoilOneBytesLine = [](std::string ours) {
    const auto at = ours.find("# teskvpn-previous-bytes: ") + 26;
    ours[at] = ours[at] == 'A' ? 'B' : 'A';
    return ours;
  };
  // Every line still of the form we write, only a resolver changed: the journal's hash, not the
  // form, tells the file was edited.
  const auto changeResolver = [](std::string ours) {
    const auto at = ours.find("nameserver 10.8.0.1\n");
    return ours.replace(at, 19, "nameserver 203.0.113.9");
  };
  const Case cases[] = {
      {"a resolver changed, every line of our form, the journal kept", changeResolver, true},
      {"a line appended, the journal kept", appendLine, true},
      {"a line appended, the state folder removed", appendLine, false},
      {"our header kept and the rest rewritten, the journal kept", keepHeaderRewriteRest, true},
      {"one base64 line of our record damaged, the journal kept", spoilOneBytesLine, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state);
    fs::create_directories(state);
    fs::remove(etc());
    std::ofstream(etc()) << original;
    ASSERT_EQ(::chmod(etc().c_str(), 0640), 0);
    const Json::Value record = install();
    const std::string edited = c.edit(read(etc()));
    ASSERT_NE(edited, read(etc()));
    std::ofstream(etc(), std::ios::trunc) << edited;
    if (!c.recorded) fs::remove_all(state);
    std::vector<std::string> kept;
    LogCaptureSink capture([&](const LogLine& line) {
      if (line.message.find(ResolvConfFile::editedName) != std::string::npos) {
        kept.push_back(line.message);
      }
    });
    // As the start-up restore does: the journal's record first, then what still looks ours.
    if (c.recorded) file().undo(record);
    if (file().hasUnrecorded()) file().undoWithoutRecord();
    EXPECT_EQ(read(etc()), original);
    struct stat st {};
    EXPECT_EQ(::lstat(etc().c_str(), &st), 0);  // every case runs, whatever one finds
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read(state / ResolvConfFile::editedName), edited);
    EXPECT_FALSE(fs::exists(state / (std::string(ResolvConfFile::editedName) + ".2")));
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_FALSE(file().hasUnrecorded());
  }
}

// The same after a stop: the record in hand, the dead tunnel's resolver must not stay first.
// And while what stood before cannot come back (its backup damaged), nothing is removed or
// copied: the edited file, the backup and its record stay, and the undo fails; once the backup is
// mended the next undo finishes.
TEST_F(ResolvConfFileTest, AnEditedFileKeepsTheBackupUntilTheOriginalIsBack) {
  const std::string original = "nameserver 192.0.2.53\n";
  std::ofstream(etc()) << original;
  const Json::Value record = install();
  const std::string edited = read(etc()) + "nameserver 198.51.100.7\n";
  std::ofstream(etc(), std::ios::trunc) << edited;
  const fs::path state = root_ / "state";
  const fs::path backup = state / ResolvConfFile::backupName;
  std::ofstream(backup, std::ios::trunc) << "garbage\n";
  EXPECT_THROW(file().undo(record), std::system_error);
  EXPECT_EQ(read(etc()), edited);
  EXPECT_EQ(read(backup), "garbage\n");
  EXPECT_TRUE(fs::exists(state / kOriginal));
  EXPECT_FALSE(fs::exists(state / ResolvConfFile::editedName));
  std::ofstream(backup, std::ios::trunc) << original;
  file().undo(record);
  EXPECT_EQ(read(etc()), original);
  EXPECT_EQ(read(state / ResolvConfFile::editedName), edited);
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(file().hasUnrecorded());
}

// A file larger than ours keeps a copy of is in the state folder alone. With the journal lost
// and the folder kept it comes back; with the folder gone it cannot, and the log says that,
// not that its bytes were damaged.
TEST_F(ResolvConfFileTest, ALargeOriginalWhoseOnlyCopyIsGoneIsSaidSo) {
  const std::string large = "# the machine's own\n" + std::string(300 * 1024, '#') + "\n";
  const fs::path state = root_ / "state";
  for (bool folderKept : {true, false}) {
    SCOPED_TRACE(folderKept ? "the state folder kept" : "the state folder removed");
    fs::remove(etc());
    std::ofstream(etc()) << large;
    install();
    if (!folderKept) fs::remove_all(state);
    const std::string ours = read(etc());
    std::vector<std::string> errors;
    LogCaptureSink capture([&](const LogLine& line) { errors.push_back(line.message); });
    file().undoWithoutRecord();
    std::string said;
    for (const auto& line : errors) said += line + "\n";
    EXPECT_EQ(said.find("do not match their hash"), std::string::npos) << said;
    if (folderKept) {
      EXPECT_EQ(read(etc()), large);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(etc())));
      EXPECT_EQ(read(state / ResolvConfFile::unrecordedName), ours);
      EXPECT_NE(said.find("larger than ours keeps a copy of"), std::string::npos) << said;
      EXPECT_NE(said.find(ResolvConfFile::unrecordedName), std::string::npos) << said;
    }
  }
}

// An undo cut short after it put the original back (the backup and the journal still there):
// the next undo finishes quietly; what it finds is its own doing, not another program's.
TEST_F(ResolvConfFileTest, AnUndoCutShortIsFinishedWithoutBlamingAnotherProgram) {
  int changedLines = 0;
  LogCaptureSink capture([&](const LogLine& line) {
    if (line.message.find("changed by another program") != std::string::npos) ++changedLines;
  });
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    fs::remove(etc());
    if (link) {
      fs::create_symlink("../run/stub.conf", etc());
    } else {
      std::ofstream(etc()) << "nameserver 192.0.2.53\n";
    }
    const Json::Value record = install();
    // What the undo's rename leaves when it is killed right after.
    fs::remove(etc());
    if (link) {
      fs::create_symlink("../run/stub.conf", etc());
    } else {
      std::ofstream(etc()) << "nameserver 192.0.2.53\n";
    }
    file().undo(record);
    EXPECT_FALSE(fs::exists(root_ / "state" / ResolvConfFile::backupName));
    if (link) {
      EXPECT_EQ(fs::read_symlink(etc()), "../run/stub.conf");
    } else {
      EXPECT_EQ(read(etc()), "nameserver 192.0.2.53\n");
    }
  }
  EXPECT_EQ(changedLines, 0);
}

TEST_F(ResolvConfFileTest, ABackupNotPutBackIsNeverOverwritten) {
  std::ofstream(etc()) << "nameserver 192.0.2.53\n";
  Json::Value record;
  writerGone(file().install({"10.8.0.1"}, [&](const Json::Value& r) { record = r; }));
  // The backup is damaged: undo refuses and keeps it, and resolv.conf stays ours.
  const fs::path backup = root_ / "state" / ResolvConfFile::backupName;
  std::ofstream(backup) << "garbage\n";
  EXPECT_THROW(file().undo(record), std::system_error);
  ASSERT_TRUE(fs::exists(backup));
  // A new install would back up our own file over it: refused, nothing touched.
  try {
    writerGone(
        file().install({"10.9.0.1"}, [](const Json::Value&) { ADD_FAILURE() << "recorded"; }));
    ADD_FAILURE() << "installed over a backup not put back";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EEXIST);
  }
  EXPECT_EQ(read(backup), "garbage\n");
  EXPECT_EQ(read(etc()).rfind(ResolvConfFile::contentFor({"10.8.0.1"}), 0), 0u);
  // Repaired, the undo brings the original back byte for byte and frees the way.
  std::ofstream(backup, std::ios::trunc) << "nameserver 192.0.2.53\n";
  file().undo(record);
  EXPECT_EQ(read(etc()), "nameserver 192.0.2.53\n");
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(ResolvConfFileTest, ACrashBeforeOurFileWasInPlaceLeavesTheOriginal) {
  std::ofstream(etc()) << "nameserver 192.0.2.53\n";
  Json::Value last;
  struct Crash {};
  EXPECT_THROW(
      writerGone(file().install({"10.8.0.1"},
                                [&](const Json::Value& record) {
                                  last = record;
                                  throw Crash{};  // the journal holds the record; nothing changed
                                })),
      Crash);
  file().undo(last);
  EXPECT_EQ(read(etc()), "nameserver 192.0.2.53\n");
  EXPECT_FALSE(fs::exists(root_ / "state" / ResolvConfFile::backupName));
}

// What another program put in our place may be anything, read with the same bound as the
// ownership check: the undo leaves it and finishes (frees the backup), and never throws for it.
TEST_F(ResolvConfFileTest, WhatAnotherProgramPutInOurPlaceIsLeftHoweverLargeOrOdd) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"a file over the read bound",
       [](const fs::path& path) {
         std::ofstream(path, std::ios::trunc) << std::string(2 * 1024 * 1024, '#');
       }},
      {"a FIFO",
       [](const fs::path& path) {
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
       }},
  };
  for (const auto& [name, replace] : cases) {
    SCOPED_TRACE(name);
    fs::remove(etc());
    std::ofstream(etc()) << "nameserver 192.0.2.53\n";
    const Json::Value record = install();
    replace(etc());
    const auto before = fs::symlink_status(etc()).type();
    EXPECT_NO_THROW(file().undo(record));
    EXPECT_EQ(fs::symlink_status(etc()).type(), before);
    EXPECT_FALSE(fs::exists(root_ / "state" / ResolvConfFile::backupName));
  }
}

// The state folder's files cleared while our file is in place: the undo with the journal's
// record still puts the original back, from our file's own copy. A backup that is there but
// damaged still fails the undo (it is kept for repair): the control.
TEST_F(ResolvConfFileTest, AnUndoWhoseBackupIsGoneTakesOurFilesOwnCopy) {
  const std::string original = "# the machine's own\nnameserver 192.0.2.53\n";
  std::ofstream(etc()) << original;
  ASSERT_EQ(::chmod(etc().c_str(), 0640), 0);
  Json::Value record = install();
  const fs::path backup = root_ / "state" / ResolvConfFile::backupName;
  std::ofstream(backup, std::ios::trunc) << "garbage\n";
  EXPECT_THROW(file().undo(record), std::system_error);
  fs::remove_all(root_ / "state");
  fs::create_directories(root_ / "state");
  file().undo(record);
  EXPECT_EQ(read(etc()), original);
  struct stat st {};
  ASSERT_EQ(::stat(etc().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Our file as the earlier release wrote it: the header and the resolvers, without the lines that
// say what stood before.
void writeEarlierReleaseFile(const fs::path& path) {
  fs::remove(path);
  std::ofstream(path) << ResolvConfFile::contentFor({"10.8.0.1", "fd00:8::1"});
}

// The record lost (an unreadable journal): only a file we wrote is changed. A file of ours that
// nothing names a predecessor of goes (its bytes kept in the state folder), and later starts are
// not refused over it.
TEST_F(ResolvConfFileTest, WithoutARecordOnlyOurOwnFileIsPutBack) {
  const fs::path state = root_ / "state";
  const fs::path backup = state / ResolvConfFile::backupName;
  enum class Spoil { nothing, theirs, recordsDamaged, bytesDamaged };
  struct Case {
    const char* name;
    Spoil spoil;
    std::optional<std::string> expected;  // resolv.conf's bytes after; none: no file
  };
  const Case cases[] = {
      {"ours", Spoil::nothing, "nameserver 192.0.2.53\n"},
      {"another program's since", Spoil::theirs, "nameserver 203.0.113.9\n"},
      {"ours of the earlier release, nothing kept in the state folder", Spoil::recordsDamaged,
       std::nullopt},
      {"ours with its kept bytes altered, nothing kept in the state folder", Spoil::bytesDamaged,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(etc());
    fs::remove(state / ResolvConfFile::unrecordedName);
    std::ofstream(etc()) << "nameserver 192.0.2.53\n";
    install();
    std::string ours = read(etc());
    if (c.spoil == Spoil::theirs) {
      fs::remove(etc());
      std::ofstream(etc()) << *c.expected;
    } else if (c.spoil != Spoil::nothing) {
      // The state folder cleared, and our own lines of no use.
      fs::remove(backup);
      std::ofstream(state / kOriginal, std::ios::trunc) << "{";
      if (c.spoil == Spoil::recordsDamaged) {
        writeEarlierReleaseFile(etc());
      } else {
        const auto at = ours.find("# teskvpn-previous-bytes: ") + 26;
        ours[at] = ours[at] == 'A' ? 'B' : 'A';
        std::ofstream(etc(), std::ios::trunc) << ours;
      }
      ours = read(etc());
    }
    ASSERT_NO_THROW(file().undoWithoutRecord());
    if (c.expected) {
      EXPECT_EQ(read(etc()), *c.expected);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(etc())));
      EXPECT_EQ(read(state / ResolvConfFile::unrecordedName), ours);
    }
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(state / kOriginal));
    // Nothing of ours left: a second run changes nothing, and a new install goes in.
    EXPECT_FALSE(file().hasUnrecorded());
    const std::string settled = read(etc());
    file().undoWithoutRecord();
    EXPECT_EQ(read(etc()), settled);
    const Json::Value record = install();
    file().undo(record);
    EXPECT_EQ(read(etc()), settled);
  }
}

// The record lost: what stood before comes back exactly, a file with its mode, owner and group, a
// link with its target, no file as none: from our file's own lines, also when the state folder
// is cleared too, and from what is kept beside the backup for a file of the earlier release
// (whose backup of the file's bytes alone still comes back, as root's 0644).
TEST_F(ResolvConfFileTest, WithoutARecordWhatStoodBeforeComesBackExactly) {
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 0 : ::geteuid();
  const gid_t group = root ? 4242 : ::getegid();
  enum class Before { file, link, none };
  enum class Kept { both, ourLinesAlone, stateFolderAlone, earlierBackupAlone };
  struct Case {
    const char* name;
    Before before;
    Kept kept;
  };
  const Case cases[] = {
      {"a file of mode 0664 and another group", Before::file, Kept::both},
      {"a link", Before::link, Kept::both},
      {"no file", Before::none, Kept::both},
      {"a file, the state folder cleared", Before::file, Kept::ourLinesAlone},
      {"a link, the state folder cleared", Before::link, Kept::ourLinesAlone},
      {"no file, the state folder cleared", Before::none, Kept::ourLinesAlone},
      {"a file under the earlier release's file", Before::file, Kept::stateFolderAlone},
      {"a link under the earlier release's file", Before::link, Kept::stateFolderAlone},
      {"a file with the earlier release's backup", Before::file, Kept::earlierBackupAlone},
  };
  const std::string original = "# the machine's own\nnameserver 192.0.2.53\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(etc());
    if (c.before == Before::link) {
      fs::create_symlink("../run/stub.conf", etc());
    } else if (c.before != Before::none) {
      std::ofstream(etc()) << original;
      ASSERT_EQ(::chmod(etc().c_str(), 0664), 0);
      ASSERT_EQ(::chown(etc().c_str(), owner, group), 0);
    }
    install();
    if (c.kept == Kept::ourLinesAlone) {
      fs::remove_all(root_ / "state");
      fs::create_directories(root_ / "state");
    }
    if (c.kept == Kept::stateFolderAlone || c.kept == Kept::earlierBackupAlone) {
      writeEarlierReleaseFile(etc());
    }
    if (c.kept == Kept::earlierBackupAlone) fs::remove(root_ / "state" / kOriginal);
    file().undoWithoutRecord();
    struct stat st {};
    const bool present = ::lstat(etc().c_str(), &st) == 0;
    switch (c.before) {
      case Before::file: {
        EXPECT_EQ(read(etc()), original);
        ASSERT_TRUE(present && S_ISREG(st.st_mode));
        const bool earlier = c.kept == Kept::earlierBackupAlone;
        EXPECT_EQ(st.st_mode & 07777, earlier ? 0644u : 0664u);
        EXPECT_EQ(st.st_uid, earlier ? ::geteuid() : owner);
        EXPECT_EQ(st.st_gid, earlier ? ::getegid() : group);
        break;
      }
      case Before::link:
        ASSERT_TRUE(present && S_ISLNK(st.st_mode));
        EXPECT_EQ(fs::read_symlink(etc()), "../run/stub.conf");
        break;
      case Before::none:
        EXPECT_FALSE(present);
        break;
    }
    for (const char* name : {ResolvConfFile::backupName, kOriginal}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "state" / name))) << name;
    }
  }
}

// Our file names the network namespace it was written from, in a line between our resolvers and
// our record. The release before wrote no such line: its file is still ours as written, and what
// stood before comes back without an edited copy; a damaged line is an edit like any other.
TEST_F(ResolvConfFileTest, OurFileNamesItsNamespaceAndOneWithoutTheLineIsStillOurs) {
  const std::string original = "# the machine's own\nnameserver 192.0.2.53\n";
  const std::string line = "# teskvpn-namespace: " + NetworkStateLock::namespaceIdentity() + "\n";
  const fs::path state = root_ / "state";
  struct Case {
    const char* name;
    std::string replacement;  // what takes the line's place
    bool editedCopy;
  };
  const Case cases[] = {
      {"as written, naming this namespace", line, false},
      {"without the line, as the release before wrote it", "", false},
      {"the line damaged", "# teskvpn-namespace: ../../x\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state);
    fs::create_directories(state);
    std::ofstream(etc(), std::ios::trunc) << original;
    install();
    std::string ours = read(etc());
    const auto at = ours.find(line);
    ASSERT_EQ(at, ours.find("nameserver fd00:8::1\n") + 21) << ours;
    ours.replace(at, line.size(), c.replacement);
    std::ofstream(etc(), std::ios::trunc) << ours;
    fs::remove_all(state);  // the record lost: the file is judged by its lines alone
    ASSERT_TRUE(file().hasUnrecorded());
    EXPECT_EQ(file().undoWithoutRecord(), "");
    EXPECT_EQ(read(etc()), original);
    EXPECT_EQ(fs::exists(state / ResolvConfFile::editedName), c.editedCopy);
  }
}

}  // namespace
}  // namespace tesk::platform
