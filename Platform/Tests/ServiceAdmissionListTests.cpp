#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TeskPlatform/install/ServiceAdmissionList.hpp"

namespace tesk::platform {
namespace {

constexpr gid_t serviceGroup = 4242;

// A group database of our own: who is in the group, and a file that stands for /etc/group.
class FakeGroupDatabase {
 public:
  explicit FakeGroupDatabase(const std::filesystem::path& folder) : file_(folder / "group") {
    write();
  }

  ServiceAdmissionList::Database database() {
    return {[this](uid_t uid, gid_t gid) -> std::optional<bool> {
              ++asked;
              if (gid != serviceGroup) return false;
              if (failing) return std::nullopt;
              const auto member = members_.find(uid);
              return member != members_.end() && member->second;
            },
            {file_}};
  }

  // Changes the membership and rewrites the file the way the shadow tools do (a new file
  // renamed over the old one).
  void set(uid_t uid, bool member) {
    members_[uid] = member;
    write();
  }
  void remove(uid_t uid) {
    members_.erase(uid);
    write();
  }

  // Changes the membership in a source no watched file shows (a directory service).
  void setElsewhere(uid_t uid, bool member) { members_[uid] = member; }

  std::size_t asked = 0;
  bool failing = false;

 private:
  void write() {
    const auto next = file_.string() + "+";
    std::ofstream out(next);
    out << "teskvpn:x:4242:";
    for (const auto& [uid, member] : members_)
      if (member) out << uid << ",";
    out << "\n";
    out.close();
    std::filesystem::rename(next, file_);
  }

  std::filesystem::path file_;
  std::map<uid_t, bool> members_;
};

class ServiceAdmissionListTest : public ::testing::Test {
 protected:
  ServiceAdmissionListTest()
      : folder_(std::filesystem::temp_directory_path() /
                ("tesk-admission-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  ~ServiceAdmissionListTest() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

// The database's answer at the moment counts: joining lets in, leaving or losing the account
// ends it, with no record of an earlier answer surviving the change.
TEST_F(ServiceAdmissionListTest, TheGroupDatabaseAtThatMomentDecides) {
  FakeGroupDatabase groups(folder_);
  ServiceAdmissionList list(serviceGroup, groups.database());
  struct Step {
    const char* name;
    std::function<void()> change;
    bool admitted;
  };
  const std::vector<Step> steps = {
      {"an outsider", [] {}, false},
      {"added to the group (the install's approval)", [&] { groups.set(1000, true); }, true},
      {"asked again, nothing changed", [] {}, true},
      {"removed from the group", [&] { groups.set(1000, false); }, false},
      {"back in the group", [&] { groups.set(1000, true); }, true},
      {"the account deleted", [&] { groups.remove(1000); }, false},
      {"a new account with the same uid", [&] { groups.set(1000, false); }, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(list.admits(1000), step.admitted);
  }
  EXPECT_FALSE(list.admits(static_cast<uid_t>(-1)));
}

// A refused peer that comes back costs no lookup while the database stays as it was; a change
// of the file (a rename over it, or an edit in place) is seen at the next check.
TEST_F(ServiceAdmissionListTest, AnAnswerIsKeptUntilTheDatabaseChanges) {
  FakeGroupDatabase groups(folder_);
  ServiceAdmissionList list(serviceGroup, groups.database());
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(list.admits(2000));
    EXPECT_FALSE(list.admits(2001));
  }
  EXPECT_EQ(groups.asked, 2u);
  EXPECT_EQ(list.lookups(), 2u);

  groups.set(2000, true);  // positive control: the change is seen
  EXPECT_TRUE(list.admits(2000));
  EXPECT_FALSE(list.admits(2001));
  EXPECT_EQ(groups.asked, 4u);

  // An edit in place of the same size (same inode) is a change too.
  const auto file = folder_ / "group";
  const auto before = std::filesystem::file_size(file);
  {
    std::fstream edit(file, std::ios::in | std::ios::out);
    edit.seekp(0);
    edit << "T";
  }
  timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(std::filesystem::file_size(file), before);
  EXPECT_TRUE(list.admits(2000));
  EXPECT_EQ(groups.asked, 5u);

  // A database that could not answer is asked again next time, and admits nobody meanwhile.
  groups.failing = true;
  groups.set(2002, true);
  EXPECT_FALSE(list.admits(2002));
  EXPECT_FALSE(list.admits(2002));
  EXPECT_EQ(groups.asked, 7u);
  groups.failing = false;
  EXPECT_TRUE(list.admits(2002));
}

// A change that only another source of the name service shows (no watched file changes) is seen
// once the kept answer has expired, whether it was a yes or a no; until then the kept one holds.
TEST_F(ServiceAdmissionListTest, AKeptAnswerExpiresSoAChangeElsewhereIsSeen) {
  struct Case {
    const char* name;
    bool before, after;
  };
  const Case cases[] = {{"removed elsewhere", true, false}, {"added elsewhere", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGroupDatabase groups(folder_);
    auto now = ServiceAdmissionList::Clock::now();
    auto database = groups.database();
    database.now = [&now] { return now; };
    ServiceAdmissionList list(serviceGroup, database);
    groups.set(3000, c.before);
    EXPECT_EQ(list.admits(3000), c.before);
    groups.setElsewhere(3000, c.after);
    now += ServiceAdmissionList::answerLifetime - std::chrono::seconds(1);
    EXPECT_EQ(list.admits(3000), c.before);  // still the kept answer
    EXPECT_EQ(groups.asked, 1u);
    now += std::chrono::seconds(1);
    EXPECT_EQ(list.admits(3000), c.after);
    EXPECT_EQ(groups.asked, 2u);
  }
}

// An answer looked up elsewhere is kept only when no change of the database was seen since its
// lookup began: a yes read before `gpasswd -d`, answered after another peer's check noticed the
// change, would otherwise let the removed member in for another minute.
TEST_F(ServiceAdmissionListTest, AnAnswerBegunBeforeASeenChangeIsNotKept) {
  struct Case {
    const char* name;
    bool changedMeanwhile;
    std::optional<bool> keptAfter;
  };
  const Case cases[] = {{"removed while the lookup ran", true, std::nullopt},
                        {"nothing changed meanwhile (control)", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGroupDatabase groups(folder_);
    ServiceAdmissionList list(serviceGroup, groups.database());
    groups.set(4000, true);
    EXPECT_EQ(list.kept(4000), std::nullopt);
    const std::uint64_t before = list.changes();
    const std::optional<bool> answer = list.lookup()(4000, serviceGroup);
    ASSERT_EQ(answer, std::optional<bool>(true));
    if (c.changedMeanwhile) {
      groups.set(4000, false);
      EXPECT_EQ(list.kept(4001), std::nullopt);  // another peer's check sees the change
    }
    list.keep(4000, *answer, before);
    EXPECT_EQ(list.kept(4000), c.keptAfter);
    EXPECT_EQ(list.admits(4000), !c.changedMeanwhile);
  }
}

// The system's own database, read only: root's account has group 0, a uid without an account is
// in no group, and an account outside a group is not let in by it.
TEST(ServiceAdmissionListSystem, TheSystemDatabaseAnswersFromTheNameService) {
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    bool member;
  };
  const std::vector<Case> cases = {
      {"root in its primary group", 0, 0, true},
      {"no such account", 3999999999u, 0, false},
      {"root in a group nobody has", 0, 3999999998u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceAdmissionList::systemIsMember(c.uid, c.gid), std::optional<bool>(c.member));
  }
}

// The uid record an earlier version left is removed by name: a link in its place goes, never
// what it points to; none at all is fine.
TEST_F(ServiceAdmissionListTest, ALeftoverRecordIsRemovedNeverThroughALink) {
  const auto record = folder_ / ServiceAdmissionList::fileName;
  std::ofstream(record) << R"({"uids":[1000],"version":1})";
  EXPECT_TRUE(ServiceAdmissionList::removeLeftover(folder_));
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_TRUE(ServiceAdmissionList::removeLeftover(folder_));

  const auto target = folder_ / "kept";
  std::ofstream(target) << "kept";
  std::filesystem::create_symlink(target, record);
  EXPECT_TRUE(ServiceAdmissionList::removeLeftover(folder_));
  EXPECT_FALSE(std::filesystem::is_symlink(record));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_TRUE(ServiceAdmissionList::removeLeftover(folder_ / "missing"));
}

}  // namespace
}  // namespace tesk::platform
