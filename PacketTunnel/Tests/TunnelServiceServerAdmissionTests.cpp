// Who the service lets in: the group in a peer's credentials or in the group database, and how
// slow, failing or changing lookups of that database hold up no one else.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TeskSupport/Log.hpp"
#include "Testing/AsPeer.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "TunnelServiceServerFixture.hpp"

namespace tesk::testing {
namespace {

TEST_F(TunnelServiceServerTest, PeersOutsideTheGroupAreClosedBeforeAByteIsRead) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to connect as other users";
  // Each child connects as uid 65534 with the given supplementary groups, says hello and starts
  // a tunnel; it exits 0 when it got an answer, 1 when the service closed it unread.
  auto runAs = [&](std::vector<gid_t> groups) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 ||
          ::setuid(65534) != 0) {
        ::_exit(3);
      }
      RawServiceClient client(path());
      client.hello();
      client.sendBody(R"({"type":"listConfigurations","id":1})");
      ::_exit(client.read() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(runAs({}), 1);
  EXPECT_EQ(runAs({100, 4243}), 1);
  EXPECT_EQ(runAs({allowedGroup}), 0);
  RawServiceClient root(path());
  root.hello();
  EXPECT_TRUE(root.read());
  EXPECT_EQ(onService([this] { return providers_.made.size(); }), 0u);
}

// The group database as the service sees it in these tests: who is in the group, and a file
// standing for /etc/group that is replaced at every change, as the shadow tools do.
class FakeGroupDatabase {
 public:
  explicit FakeGroupDatabase(std::filesystem::path file) : file_(std::move(file)) { write(); }
  platform::ServiceAdmissionList::Database database() {
    return {[this](uid_t uid, gid_t gid) -> std::optional<bool> {
              std::lock_guard lock(mutex_);
              return gid == allowedGroup && members_.count(uid) != 0;
            },
            {file_}};
  }
  void set(uid_t uid, bool member) {
    {
      std::lock_guard lock(mutex_);
      if (member) {
        members_.insert(uid);
      } else {
        members_.erase(uid);
      }
    }
    write();
  }

 private:
  void write() {
    static int generation = 0;
    const auto next = file_.string() + "+";
    std::ofstream(next) << "teskvpn:x:4242:" << ++generation << "\n";
    std::filesystem::rename(next, file_);
  }
  std::filesystem::path file_;
  std::mutex mutex_;
  std::set<uid_t> members_;
};

// Who is let in: root, a peer with the group in its credentials, and one whose account the group
// database has in the group at that moment (a desktop session from before its member joined);
// leaving the group or losing the account (its uid given to a new one) ends it at the next
// connection, and an outsider never gets in. A refused peer coming back costs no new lookup.
TEST_F(TunnelServiceServerTest, WhoIsLetInIsTheGroupInTheCredentialsOrTheDatabaseNow) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to connect as other users";
  FakeGroupDatabase groups(folder_ / "group");
  onService([&] {
    server_->setGroupDatabase(groups.database());
    return 0;
  });
  struct Case {
    const char* name;
    std::function<void()> change;  // to the group database, before connecting
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool letIn;
  };
  constexpr uid_t member = 65534;
  constexpr gid_t nogroup = 65534;
  const std::vector<Case> cases = {
      {"root", [] {}, 0, 0, {}, true},
      {"the group as primary group in its credentials", [] {}, 65533, allowedGroup, {}, true},
      {"the group among its credentials' groups", [] {}, 65533, nogroup, {100, allowedGroup}, true},
      {"an outsider", [] {}, 65532, nogroup, {100}, false},
      {"not yet in the database", [] {}, member, nogroup, {}, false},
      {"the group in the database only",
       [&] { groups.set(member, true); },
       member,
       nogroup,
       {},
       true},
      {"removed from the group", [&] { groups.set(member, false); }, member, nogroup, {}, false},
      {"back in the group", [&] { groups.set(member, true); }, member, nogroup, {}, true},
      {"the account deleted, its uid another's",
       [&] { groups.set(member, false); },
       member,
       nogroup,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    bool answered = false;
    ASSERT_TRUE(asPeer(c.uid, c.gid, c.groups, [&] {
      RawServiceClient client(path());
      client.hello();
      answered = client.read().has_value();
    }));
    EXPECT_EQ(answered, c.letIn);
  }
  // The outsider again and again: the database changed since its first connection, so it is
  // asked once more, and that answer is kept while the database stays as it was.
  const std::size_t lookups = onService([this] { return server_->groupLookups(); });
  const std::size_t refused = onService([this] { return server_->refusedConnections(); });
  ASSERT_TRUE(asPeer(65532, nogroup, {}, [&] {
    for (int i = 0; i < 50; ++i) {
      RawServiceClient client(path());
      client.hello();
      EXPECT_FALSE(client.read());
    }
  }));
  EXPECT_EQ(onService([this] { return server_->refusedConnections(); }) - refused, 50u);
  EXPECT_EQ(onService([this] { return server_->groupLookups(); }), lookups + 1);
}

// A group database whose answers the test holds: each lookup waits until the test lets it go,
// or lets every one go (as its end does), then gives `answer`. The lookups run on the service's
// own threads, which may outlive the test's objects, so they share the state.
class HeldGroupDatabase {
 public:
  explicit HeldGroupDatabase(std::optional<bool> answer) : state_(std::make_shared<State>()) {
    state_->answer = answer;
  }
  ~HeldGroupDatabase() { releaseAll(); }
  platform::ServiceAdmissionList::Database database() const {
    return {[state = state_](uid_t, gid_t) -> std::optional<bool> {
              std::unique_lock lock(state->mutex);
              const int mine = ++state->asked;
              ++state->underWay;
              state->changed.notify_all();
              state->changed.wait(lock, [&] { return state->all || state->released >= mine; });
              --state->underWay;
              return state->answer;
            },
            {}};
  }
  // Waits (10 s at most) until the `n`th lookup has begun and one is held.
  bool askedFor(int n) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return state_->asked >= n && state_->underWay > 0; });
  }
  int asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }
  int underWay() const {
    std::lock_guard lock(state_->mutex);
    return state_->underWay;
  }
  // Lets the first `n` lookups answer.
  void release(int n) {
    change([&] { state_->released = n; });
  }
  void releaseAll() {
    change([&] { state_->all = true; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> answer;
    int asked = 0;
    int underWay = 0;
    int released = 0;
    bool all = false;
  };
  template <class F>
  void change(F f) {
    std::lock_guard lock(state_->mutex);
    f();
    state_->changed.notify_all();
  }
  std::shared_ptr<State> state_;
};

// A group database whose every answer is held by the test and then fails (a directory service
// that times out): an outsider that connects again as soon as it is refused keeps it asked, since
// a failed answer is not kept. Each member's hello is answered while a lookup is held, so none
// waits for the database: the lookups run off the loop. The time a hello takes beside a slow
// database is bench/service's service-slow-groups.
TEST_F(TunnelServiceServerTest, ASlowFailingGroupDatabaseHoldsUpNoOtherPeer) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to connect as other users";
  HeldGroupDatabase held(std::nullopt);
  onService([&] {
    server_->setGroupDatabase(held.database());
    return 0;
  });
  std::atomic<bool> stop{false};
  std::atomic<int> outsiderLetIn{0};
  bool outsiderRan = false;
  std::thread outsider([&] {
    outsiderRan = asPeer(65532, 65534, {}, [&] {
      while (!stop) {
        RawServiceClient client(path());
        client.hello();
        if (client.read(5000)) ++outsiderLetIn;
      }
    });
  });
  bool membersRan = true;
  int answered = 0;
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    if (!held.askedFor(round)) {
      ADD_FAILURE() << "the outsider's connections did not keep the database asked";
      break;
    }
    for (uid_t member = 65520; member < 65522; ++member) {
      membersRan = membersRan && asMemberOfTheGroup(member, [&] {
                     RawServiceClient client(path());
                     client.hello();
                     if (client.read(5000)) ++answered;
                   });
    }
    if (answered != 2 * round) break;  // the loop is held: the rest would wait as long
    EXPECT_GT(held.underWay(), 0) << "the held lookup ended before the test let it go";
    held.release(round);  // this lookup fails; the outsider's next connection asks again
  }
  stop = true;
  held.releaseAll();
  outsider.join();
  ASSERT_TRUE(membersRan && outsiderRan);
  EXPECT_EQ(answered, 10) << "a member's hello waited for the outsider's lookup";
  EXPECT_EQ(outsiderLetIn.load(), 0) << "the outsider was let in";
}

// A lookup that never answers (held by the test until its end): the connection waiting for it is
// refused once groupLookupLimit has passed, not when the database answers; a member is served
// meanwhile; and the same uid's next connection is refused at once without a second lookup while
// the first is still under way.
TEST_F(TunnelServiceServerTest, AGroupLookupThatNeverAnswersRefusesItsPeerAfterTheLimit) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to connect as other users";
  HeldGroupDatabase held(false);
  onService([&] {
    server_->setGroupDatabase(held.database());
    return 0;
  });
  using std::chrono::steady_clock;
  constexpr auto patience = std::chrono::seconds(10);  // the client's own wait for an answer
  steady_clock::duration first{}, second{};
  ASSERT_TRUE(asPeer(65531, 65534, {}, [&] {
    auto began = steady_clock::now();
    {
      RawServiceClient client(path());
      client.hello();
      EXPECT_FALSE(client.read(static_cast<int>(patience / std::chrono::milliseconds(1))));
    }
    first = steady_clock::now() - began;
    began = steady_clock::now();
    RawServiceClient again(path());
    again.hello();
    EXPECT_FALSE(again.read(static_cast<int>(patience / std::chrono::milliseconds(1))));
    second = steady_clock::now() - began;
  }));
  EXPECT_GE(first, TunnelServiceServer::groupLookupLimit);
  EXPECT_LT(first, patience) << "the connection waited for the database, not for the limit";
  EXPECT_LT(second, patience);
  EXPECT_EQ(held.asked(), 1);
  bool answered = false;
  ASSERT_TRUE(asMemberOfTheGroup(65530, [&] {
    RawServiceClient client(path());
    client.hello();
    answered = client.read(5000).has_value();
  }));
  EXPECT_TRUE(answered) << "a member was not served while a lookup hung";
}

// No thread can be made for a peer's group lookup (the unit's TasksMax reached, the machine out of
// processes): that peer alone is refused, with a line in the log, and accepting goes on. The
// next peers are served: root, a member, and an outsider whose lookup thread starts again.
TEST_F(TunnelServiceServerTest, AGroupLookupThreadThatCannotStartRefusesOnlyItsPeer) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to connect as other users";
  FakeGroupDatabase groups(folder_ / "group");
  groups.set(65529, true);
  std::atomic<int> refusedStarts{0};
  onService([&] {
    server_->setGroupDatabase(groups.database());
    server_->setThreadStarter([&refusedStarts](std::function<void()> work) {
      // The first start fails as std::thread's does on EAGAIN.
      if (refusedStarts.fetch_add(1) == 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      std::thread(std::move(work)).detach();
    });
    return 0;
  });
  std::mutex linesLock;
  std::vector<std::string> lines;
  LogCaptureSink capture([&](const LogLine& line) {
    std::lock_guard lock(linesLock);
    if (line.message.find("Could not start a group lookup (uid 65529)") != std::string::npos ||
        line.message.find("ended by a failure") != std::string::npos) {
      lines.push_back(line.message);
    }
  });
  auto greeted = [&](uid_t uid, gid_t gid, std::vector<gid_t> groupList) {
    bool answered = false;
    const bool ran = asPeer(uid, gid, groupList, [&] {
      RawServiceClient client(path());
      client.hello();
      answered = client.read(5000).has_value();
    });
    EXPECT_TRUE(ran);
    return answered;
  };
  EXPECT_FALSE(greeted(65529, 65534, {})) << "the peer whose lookup had no thread";
  EXPECT_TRUE(greeted(0, 0, {})) << "root, after the failed thread";
  EXPECT_TRUE(greeted(65528, allowedGroup, {allowedGroup})) << "a member of the group";
  EXPECT_TRUE(greeted(65529, 65534, {})) << "the same peer again, its lookup on a thread now";
  EXPECT_EQ(refusedStarts.load(), 2);
  std::lock_guard lock(linesLock);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines.front().find("Could not start a group lookup"), std::string::npos) << lines[0];
}

// A member's lookup that began before an admin removed it from the group, answered after another
// peer's connection saw the change: its yes is not kept (the member's next connection is asked
// about again and refused), and its waiting connection is decided by a fresh lookup.
TEST_F(TunnelServiceServerTest, AYesLookedUpBeforeASeenChangeDecidesNothing) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to connect as other users";
  FakeGroupDatabase groups(folder_ / "group");
  groups.set(65527, true);
  // The member's first lookup answers from the database as it was when it began: the test holds
  // it until after the removal.
  std::mutex heldLock;
  std::condition_variable heldChanged;
  int began = 0;
  bool released = false;
  auto live = groups.database();
  platform::ServiceAdmissionList::Database database{
      [&, isMember = live.isMember](uid_t uid, gid_t gid) -> std::optional<bool> {
        const std::optional<bool> answer = isMember(uid, gid);
        std::unique_lock lock(heldLock);
        const bool first = uid == 65527 && ++began == 1;
        heldChanged.notify_all();
        if (first) heldChanged.wait(lock, [&] { return released; });
        return answer;
      },
      live.files};
  onService([&] {
    server_->setGroupDatabase(database);
    return 0;
  });
  std::optional<bool> firstAnswered;
  std::thread member([&] {
    ASSERT_TRUE(asPeer(65527, 65534, {}, [&] {
      RawServiceClient client(path());
      client.hello();
      firstAnswered = client.read(10000).has_value();
    }));
  });
  {
    std::unique_lock lock(heldLock);
    ASSERT_TRUE(heldChanged.wait_for(lock, std::chrono::seconds(10), [&] { return began >= 1; }));
  }
  groups.set(65527, false);  // gpasswd -d
  // Another peer's connection: its check sees the change.
  ASSERT_TRUE(asPeer(65526, 65534, {}, [&] {
    RawServiceClient client(path());
    client.hello();
    EXPECT_FALSE(client.read(5000));
  }));
  {
    std::lock_guard lock(heldLock);
    released = true;
    heldChanged.notify_all();
  }
  member.join();
  EXPECT_EQ(firstAnswered, std::optional<bool>(false))
      << "the connection waiting for the held lookup was let in on its stale yes";
  ASSERT_TRUE(asPeer(65527, 65534, {}, [&] {
    RawServiceClient client(path());
    client.hello();
    EXPECT_FALSE(client.read(5000)) << "a yes looked up before the removal was kept";
  }));
  // Control: the member back in the group is let in.
  groups.set(65527, true);
  ASSERT_TRUE(asPeer(65527, 65534, {}, [&] {
    RawServiceClient client(path());
    client.hello();
    EXPECT_TRUE(client.read(5000));
  }));
}

}  // namespace
}  // namespace tesk::testing
