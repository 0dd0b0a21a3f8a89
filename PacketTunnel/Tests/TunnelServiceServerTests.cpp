#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "TeskPacketTunnel/host/TunnelServiceFailure.hpp"
#include "TeskPacketTunnel/host/TunnelServiceServer.hpp"
#include "TeskSupport/Log.hpp"
#include "Testing/AsPeer.hpp"
#include "Testing/FakeTunnelProvider.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/RawServiceClient.hpp"

namespace tesk {
namespace {

using testing::asPeer;
using testing::RawServiceClient;
namespace tunnelservice = platform::tunnelservice;
constexpr gid_t allowedGroup = 4242;

const std::string configuration =
    R"({"enabled":true,"enforceRoutes":false,"excludeLocalNetworks":false,"id":"",)"
    R"("includeAllNetworks":true,"localizedDescription":"d","onDemandEnabled":false,)"
    R"("providerBundleIdentifier":"p","providerConfiguration":{},"serverAddress":"s"})";

// A service on a socket in a temporary folder, its io_context on a thread of its own.
class TunnelServiceServerTest : public ::testing::Test {
 protected:
  TunnelServiceServerTest()
      : folder_(std::filesystem::temp_directory_path() /
                ("tesk-server-" + std::to_string(::getpid()))),
        work_(io_.get_executor()) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    std::filesystem::permissions(folder_, std::filesystem::perms::all);
    store_.emplace(folder_);
    providers_.prepare = [this](testing::FakeTunnelProvider& p) {
      p.startNow = std::optional<PlatformError>();
      if (gateMessages_) p.messageGate.emplace();
    };
    host_ = TunnelHost::make(io_.get_executor(), *store_, providers_.factory());
    TunnelServiceServer::Acceptor acceptor(io_);
    acceptor.open();
    acceptor.bind(asio::local::stream_protocol::endpoint(path()));
    acceptor.listen();
    ::chmod(path().c_str(), 0666);
    server_ =
        TunnelServiceServer::make(io_.get_executor(), std::move(acceptor), host_, allowedGroup);
    server_->setHelloTimeout(std::chrono::milliseconds(200));
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TunnelServiceServerTest() override {
    std::promise<void> closed;
    asio::post(io_, [&] {
      server_->close();
      closed.set_value();
    });
    closed.get_future().wait();
    work_.reset();
    io_.stop();
    thread_.join();
    std::filesystem::remove_all(folder_);
  }

  std::string path() const { return (folder_ / "tunnel.sock").string(); }

  template <class F>
  auto onService(F fn) {
    std::packaged_task<decltype(fn())()> task(fn);
    auto future = task.get_future();
    asio::post(io_, [&task] { task(); });
    return future.get();
  }

  // Sends a request and returns the reply body, skipping status events.
  static std::string request(RawServiceClient& client, const std::string& body) {
    client.sendBody(body);
    for (;;) {
      auto reply = client.read();
      if (!reply) return "";
      if (reply->find("statusChanged") == std::string::npos) return *reply;
    }
  }

  // A greeted client with a saved, connected tunnel; returns the configuration id.
  std::string connectTunnel(RawServiceClient& client) {
    client.hello();
    EXPECT_TRUE(client.read());
    const std::string saved = request(
        client, R"({"type":"saveConfiguration","id":1,"configuration":)" + configuration + "}");
    const auto at = saved.find(R"("id":")") + 6;
    const std::string id = saved.substr(at, saved.find('"', at) - at);
    EXPECT_EQ(request(client, R"({"type":"start","id":2,"configurationID":")" + id +
                                  R"(","options":{"attemptID":{"string":"A"}}})"),
              R"({"id":2,"type":"done"})");
    return id;
  }
  std::string statusOf(RawServiceClient& client, const std::string& id) {
    return request(client, R"({"type":"status","id":3,"configurationID":")" + id + R"("})");
  }

  std::filesystem::path folder_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<TunnelConfigurationStore> store_;
  testing::FakeProviderFactory providers_;
  bool gateMessages_ = false;
  std::shared_ptr<TunnelHost> host_;
  std::shared_ptr<TunnelServiceServer> server_;
  std::thread thread_;
};

// A service that cannot serve anyone (its network state's lock cannot be taken) answers every
// hello with its refusal and closes the connection once that is written; a client that did not
// ask for refusals is closed without a word, as before that answer existed. Nothing reaches the
// host.
TEST_F(TunnelServiceServerTest, ARefusingServerAnswersEveryHelloWithItsRefusalAndCloses) {
  onService([&] {
    server_->refuseEveryHello(refusal(TunnelServiceRefusal::networkStateUnavailable));
    return 0;
  });
  for (int i = 0; i < 2; ++i) {
    RawServiceClient client(path());
    client.sendBody(R"({"type":"hello","version":1,"capabilities":["refusals"]})");
    const auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer,
              R"({"error":{"code":8,"domain":"TeskVPNMacPacketTunnel.OVFailure","underlying":)"
              R"({"code":11,"domain":"TeskVPN.TunnelService"}},"type":"refused"})");
    EXPECT_FALSE(client.read()) << "the refused connection stays open";
  }
  RawServiceClient older(path());
  older.hello();
  EXPECT_FALSE(older.read());
  EXPECT_EQ(onService([&] { return server_->connectionCount(); }), 0u);
  EXPECT_TRUE(providers_.made.empty());
}

TEST_F(TunnelServiceServerTest, ABreachClosesOnlyThatConnection) {
  RawServiceClient owner(path());
  const std::string id = connectTunnel(owner);
  const std::string connected = R"({"id":3,"status":3,"type":"status"})";
  ASSERT_EQ(statusOf(owner, id), connected);

  const std::string hello = R"({"type":"hello","version":1,"capabilities":[]})";
  const std::vector<std::pair<const char*, std::string>> breaches = {
      {"length over 128 KiB", std::string("\x00\x02\x00\x01", 4)},
      {"zero length", std::string(4, '\0')},
      {"request over 8 KiB", tunnelservice::frame(hello) +
                                 tunnelservice::frame(R"({"type":"listConfigurations","id":1})" +
                                                      std::string(9000, ' '))},
      {"not JSON", tunnelservice::frame(hello) + tunnelservice::frame("{oops")},
      {"duplicate key",
       tunnelservice::frame(hello) +
           tunnelservice::frame(R"({"type":"stop","id":1,"id":1,"configurationID":"x"})")},
      {"unknown type",
       tunnelservice::frame(hello) + tunnelservice::frame(R"({"type":"reboot","id":1})")},
      {"wrong version", tunnelservice::frame(R"({"type":"hello","version":2,"capabilities":[]})")},
      {"request before hello", tunnelservice::frame(R"({"type":"listConfigurations","id":1})")},
      {"second hello", tunnelservice::frame(hello) + tunnelservice::frame(hello)},
      {"no hello", ""},
  };
  for (const auto& [name, bytes] : breaches) {
    SCOPED_TRACE(name);
    RawServiceClient intruder(path());
    intruder.sendBytes(bytes);
    EXPECT_TRUE(intruder.closedByPeer());
    EXPECT_EQ(statusOf(owner, id), connected);
  }
  EXPECT_EQ(onService([this] { return providers_.made.size(); }), 1u);
  EXPECT_EQ(onService([this] { return providers_.made.front()->stopReasons.size(); }), 0u);
}

TEST_F(TunnelServiceServerTest, AClientGoingAwayStopsNothing) {
  std::string id;
  {
    RawServiceClient owner(path());
    id = connectTunnel(owner);
  }
  RawServiceClient later(path());
  later.hello();
  ASSERT_TRUE(later.read());
  EXPECT_EQ(statusOf(later, id), R"({"id":3,"status":3,"type":"status"})");
  EXPECT_EQ(onService([this] { return providers_.made.front()->stopReasons.size(); }), 0u);
}

TEST_F(TunnelServiceServerTest, TheNinthUnansweredRequestAndTheSeventeenthConnectionAreRefused) {
  onService([this] { return gateMessages_ = true; });
  RawServiceClient owner(path());
  const std::string id = connectTunnel(owner);
  {
    RawServiceClient busy(path());
    busy.hello();
    ASSERT_TRUE(busy.read());
    for (int i = 1; i <= 8; ++i) {
      busy.sendBody(R"({"type":"providerMessage","id":)" + std::to_string(i) +
                    R"(,"configurationID":")" + id + R"(","data":"YQ=="})");
    }
    EXPECT_FALSE(busy.closedByPeer(300));
    busy.sendBody(R"({"type":"providerMessage","id":9,"configurationID":")" + id +
                  R"(","data":"YQ=="})");
    EXPECT_TRUE(busy.closedByPeer());
  }
  // Wait for the server to forget the closed connection.
  for (int i = 0; i < 100 && onService([this] { return server_->connectionCount(); }) != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::unique_ptr<RawServiceClient>> others;
  for (int i = 0; i < 15; ++i) {
    others.push_back(std::make_unique<RawServiceClient>(path()));
    others.back()->hello();
    ASSERT_TRUE(others.back()->read()) << i;
  }
  RawServiceClient seventeenth(path());
  EXPECT_TRUE(seventeenth.closedByPeer());
  EXPECT_EQ(statusOf(owner, id), R"({"id":3,"status":3,"type":"status"})");
  EXPECT_EQ(statusOf(*others.back(), id), R"({"id":3,"status":3,"type":"status"})");
  // Let the held messages finish so nothing waits when the service goes away.
  onService([this] { return providers_.made.front()->messageGate->resume(true); });
}

TEST_F(TunnelServiceServerTest, ACleanupFailureOnStopReachesTheClientAsTheLastError) {
  providers_.prepare = [](testing::FakeTunnelProvider& p) {
    p.startNow = std::optional<PlatformError>();
    p.cleanupFailures = 1;
    p.reportCleanupFailure = true;
  };
  RawServiceClient client(path());
  const std::string id = connectTunnel(client);
  ASSERT_EQ(statusOf(client, id), R"({"id":3,"status":3,"type":"status"})");
  EXPECT_EQ(request(client, R"({"type":"stop","id":4,"configurationID":")" + id + R"("})"),
            R"({"id":4,"type":"done"})");
  for (int i = 0; i < 100 && statusOf(client, id) != R"({"id":3,"status":1,"type":"status"})";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string last =
      request(client, R"({"type":"lastDisconnectError","id":5,"configurationID":")" + id + R"("})");
  EXPECT_NE(last.find(R"("domain":"TeskVPNMacPacketTunnel.OVFailure")"), std::string::npos) << last;
  EXPECT_EQ(last.find(R"("error":null)"), std::string::npos) << last;
}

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

// As another user of the group: `uid` with the allowed group in its credentials.
bool asMemberOfTheGroup(uid_t uid, const std::function<void()>& body) {
  return asPeer(uid, allowedGroup, {allowedGroup}, body);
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

// The service as the package runs it, asking the system's own group database, in a process of its
// own whose /etc/passwd and /etc/group are the test's (bind mounts in a mount namespace of that
// process alone, gone with it). Started by the test below; disabled otherwise. The listening
// socket and the pipe it says "ready" on (or why it is not) come from the test.
TEST(TunnelServiceServerSystemDatabase, DISABLED_ServiceChild) {
  const char* folderVariable = std::getenv("TESK_SYSTEM_DATABASE_CHILD");
  if (!folderVariable) GTEST_SKIP() << "runs as a child only";
  const std::filesystem::path folder = folderVariable;
  const int listener = std::atoi(std::getenv("TESK_SYSTEM_DATABASE_LISTENER"));
  const int ready = std::atoi(std::getenv("TESK_SYSTEM_DATABASE_READY"));
  auto say = [ready](const std::string& text) {
    (void)!::write(ready, text.data(), text.size());
    ::close(ready);
  };
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    return say(std::string("no mount namespace of its own: ") + std::strerror(errno));
  }
  for (const char* name : {"passwd", "group"}) {
    const std::string target = std::string("/etc/") + name;
    if (::mount((folder / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return say("cannot put the test's " + target + " in place: " + std::strerror(errno));
    }
  }
  asio::io_context io;
  TunnelConfigurationStore store(folder / "store");
  testing::FakeProviderFactory providers;
  auto host = TunnelHost::make(io.get_executor(), store, providers.factory());
  auto server = TunnelServiceServer::make(
      io.get_executor(),
      TunnelServiceServer::Acceptor(io, asio::local::stream_protocol(), listener), host,
      allowedGroup);
  server->start();
  say("ready");
  io.run();
}

// A member whose desktop session began before the admin put its account in the group: its
// credentials lack the group, and the group's member list in the system's database names it. It
// is let in; an account the list does not name is not, however close its name, nor one another
// group's list names. An account whose primary group is the group is the control that the
// service reads the test's database at all; root, that it answers.
TEST(TunnelServiceServerSystemDatabase, APeerTheGroupsMemberListNamesIsLetIn) {
  if (::geteuid() != 0) {
    TESK_PREREQUISITE_MISSING() << "needs root for a mount namespace and to connect as others";
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tesk-member-list-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "store");
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  std::ofstream(folder / "passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                      "tesk-listed:x:65521:65534::/nonexistent:/usr/sbin/nologin\n"
                                      "tesk-list:x:65522:65534::/nonexistent:/usr/sbin/nologin\n"
                                      "tesk-other:x:65523:65534::/nonexistent:/usr/sbin/nologin\n"
                                      "tesk-primary:x:65524:4242::/nonexistent:/usr/sbin/nologin\n";
  std::ofstream(folder / "group") << "root:x:0:\n"
                                     "teskvpn:x:4242:tesk-first,tesk-listed,tesk-last\n"
                                     "tesk-others:x:4243:tesk-other\n"
                                     "nogroup:x:65534:\n";
  const std::string socketPath = (folder / "tunnel.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ::chmod(socketPath.c_str(), 0666);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);

  // Everything the child needs is made before the fork: it only clears two descriptors' flags
  // and execs.
  std::vector<std::string> environment;
  for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
  environment.push_back("TESK_SYSTEM_DATABASE_CHILD=" + folder.string());
  environment.push_back("TESK_SYSTEM_DATABASE_LISTENER=" + std::to_string(listener));
  environment.push_back("TESK_SYSTEM_DATABASE_READY=" + std::to_string(ready[1]));
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string all = "--gtest_also_run_disabled_tests";
  std::string filter = "--gtest_filter=TunnelServiceServerSystemDatabase.DISABLED_ServiceChild";
  char* argv[] = {self.data(), all.data(), filter.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::fcntl(listener, F_SETFD, 0);
    ::fcntl(ready[1], F_SETFD, 0);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(listener);
  ::close(ready[1]);
  struct Ending {
    pid_t child;
    std::filesystem::path folder;
    ~Ending() {
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      std::filesystem::remove_all(folder);
    }
  } ending{child, folder};
  std::string said;
  for (;;) {
    pollfd readable{ready[0], POLLIN, 0};
    // A bound against a hang only: a start on a very busy machine has taken over 40 s.
    if (::poll(&readable, 1, 120000) != 1) break;
    char buffer[256];
    const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  ASSERT_EQ(said, "ready") << "the service's process did not start";

  struct Case {
    const char* name;
    uid_t uid;
    bool letIn;
  };
  const Case cases[] = {
      {"root (control: the service answers)", 0, true},
      {"the group its account's primary group (control: the test's database is read)", 65524, true},
      {"named in the group's member list, among others", 65521, true},
      {"its name a part of a listed name", 65522, false},
      {"named in another group's member list only", 65523, false},
      {"no account", 65525, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool answered = false;
    ASSERT_TRUE(asPeer(c.uid, 65534, {}, [&] {
      RawServiceClient client(socketPath);
      client.hello();
      // A refused peer is closed at once; an admitted one's answer may be slow to come.
      answered = client.read(30000).has_value();
    }));
    EXPECT_EQ(answered, c.letIn)
        << (c.letIn ? "refused, though the group database has the account in the group"
                    : "let in, though the group database does not have the account in the group");
  }
}

// A record of admitted uids an earlier version left in the state folder is gone once the service
// starts: nothing outlives the memberships it copied.
TEST_F(TunnelServiceServerTest, TheServiceRemovesALeftoverRecordOfAdmittedUids) {
  const auto state = folder_ / "state";
  std::filesystem::create_directories(state);
  const auto record = state / platform::ServiceAdmissionList::fileName;
  std::ofstream(record) << R"({"uids":[65534],"version":1})";
  const std::string socket = (folder_ / "leftover.sock").string();
  auto server = onService([&] {
    TunnelServiceServer::Acceptor acceptor(io_);
    acceptor.open();
    acceptor.bind(asio::local::stream_protocol::endpoint(socket));
    acceptor.listen();
    return TunnelServiceServer::make(io_.get_executor(), std::move(acceptor), host_, allowedGroup,
                                     state);
  });
  EXPECT_FALSE(std::filesystem::exists(record));
  onService([&] {
    server->close();
    return 0;
  });
}

// The pause after a batch of refusals: several times the batch's work, never under its floor
// and never over a few hundred milliseconds however slow the batch was (a member's connect that
// waits in the backlog waits that long at most for the next batch).
TEST(TunnelServiceServerLimits, TheChurnPauseIsCapped) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds spent;
    milliseconds pause;
  };
  const milliseconds floor = TunnelServiceServer::churnPause;
  const std::vector<Case> cases = {
      {milliseconds(0), floor},
      {milliseconds(10), milliseconds(10) * TunnelServiceServer::churnPauseRatio},
      {milliseconds(1000), TunnelServiceServer::churnPauseCap},
      {milliseconds(60000), TunnelServiceServer::churnPauseCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spent.count());
    EXPECT_EQ(TunnelServiceServer::churnPauseAfter(c.spent, floor), c.pause);
  }
  EXPECT_LE(TunnelServiceServer::churnPauseCap, milliseconds(500));
}

TEST_F(TunnelServiceServerTest, OneUserCannotCrowdOutAnotherInTheGroup) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to connect as other users";
  std::mutex linesLock;
  std::vector<std::string> refusals;
  LogCaptureSink capture([&](const LogLine& line) {
    std::lock_guard lock(linesLock);
    if (line.message.find("Refused a client (uid 65534)") != std::string::npos) {
      refusals.push_back(line.message);
    }
  });
  // The greedy user holds every greeted connection it is given and adds configurations until
  // refused; then it is refused again and again.
  std::vector<std::unique_ptr<RawServiceClient>> held;
  int saved = 0;
  ASSERT_TRUE(asMemberOfTheGroup(65534, [&] {
    for (int i = 0; i < 40; ++i) {
      auto client = std::make_unique<RawServiceClient>(path());
      client->hello();
      if (!client->read(500)) break;
      held.push_back(std::move(client));
    }
    for (int i = 0; i < 40 && !held.empty(); ++i) {
      const std::string reply =
          request(*held.front(),
                  R"({"type":"saveConfiguration","id":1,"configuration":)" + configuration + "}");
      if (reply.find("configurationSaved") == std::string::npos) break;
      ++saved;
    }
    for (int i = 0; i < 30; ++i) {
      RawServiceClient refused(path());
      refused.closedByPeer(500);
    }
  }));
  EXPECT_EQ(held.size(), TunnelServiceServer::maxConnectionsPerPeer);
  EXPECT_EQ(saved, static_cast<int>(TunnelServiceServer::maxConfigurationsPerPeer));
  {
    // 31 refusals within a few seconds: one line a second at most, the rest counted.
    std::lock_guard lock(linesLock);
    EXPECT_GE(refusals.size(), 1u);
    EXPECT_LE(refusals.size(), 6u);
  }

  // Another member: connects, lists, saves, starts, hears the status events and stops.
  std::string failure = "did not run";
  ASSERT_TRUE(asMemberOfTheGroup(65533, [&] {
    RawServiceClient client(path());
    client.hello();
    if (!client.read()) {
      failure = "no hello";
      return;
    }
    if (request(client, R"({"type":"listConfigurations","id":1})").find("configurations") ==
        std::string::npos) {
      failure = "no list";
      return;
    }
    const std::string reply = request(
        client, R"({"type":"saveConfiguration","id":2,"configuration":)" + configuration + "}");
    const auto at = reply.find(R"("id":")");
    if (at == std::string::npos) {
      failure = "not saved: " + reply;
      return;
    }
    const std::string id = reply.substr(at + 6, reply.find('"', at + 6) - at - 6);
    auto until = [&](const std::string& wanted) {
      for (int i = 0; i < 20; ++i) {
        auto message = client.read();
        if (!message) return false;
        if (message->find(wanted) != std::string::npos) return true;
      }
      return false;
    };
    client.sendBody(R"({"type":"start","id":3,"configurationID":")" + id +
                    R"(","options":{"attemptID":{"string":"A"}}})");
    if (!until(R"("status":3,"type":"statusChanged")")) {
      failure = "no connected event";
      return;
    }
    client.sendBody(R"({"type":"stop","id":4,"configurationID":")" + id + R"("})");
    if (!until(R"("status":1,"type":"statusChanged")")) {
      failure = "no disconnected event";
      return;
    }
    failure.clear();
  }));
  EXPECT_EQ(failure, "");
}

// One member that connects and closes in a loop must neither keep the backlog full nor hold the
// service: every fresh connection of another member, made as the application's link makes it (a
// blocking connect that waits for room in the backlog, within an allowance), is accepted and its
// hello answered. The churner's connections refused by the service
// while the probes run show the churn was live throughout; the churner first holds the connections
// it may, so every further one is refused at accept.
TEST_F(TunnelServiceServerTest, OneMembersChurnLeavesEveryFreshConnectOfAnotherAnswered) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to connect as other users";
  std::atomic<bool> stop{false};
  std::atomic<long> churned{0};
  std::atomic<bool> churnerReady{false};
  std::atomic<bool> churnerDone{false};
  bool churnerRan = false;
  std::thread churner([&] {
    churnerRan = asMemberOfTheGroup(65534, [&] {
      std::vector<std::unique_ptr<RawServiceClient>> held;
      for (std::size_t i = 0; i < TunnelServiceServer::maxConnectionsPerPeer; ++i) {
        held.push_back(std::make_unique<RawServiceClient>(path()));
        held.back()->hello();
        if (!held.back()->read()) return;
      }
      churnerReady = true;
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
      while (!stop) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(fd);
        ++churned;
      }
    });
    churnerDone = true;
  });
  // Waits until the churner has made `n` more connections; false when it has ended.
  auto churnGoesOn = [&](long n) {
    const long from = churned.load();
    while (churned.load() < from + n) {
      if (churnerDone) return false;
      std::this_thread::yield();
    }
    return true;
  };
  while (!churnerReady && !churnerDone) std::this_thread::yield();
  if (!churnerReady) {
    churner.join();
    FAIL() << "the churner could not hold its connections";
  }
  const std::size_t refusedBefore = onService([this] { return server_->refusedConnections(); });
  std::vector<std::string> failures;
  ASSERT_TRUE(asMemberOfTheGroup(65533, [&] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
    for (int probe = 0; probe < 16; ++probe) {
      if (!churnGoesOn(2000)) {
        failures.push_back("the churn stopped");
        return;
      }
      // Waits for room in the backlog, as the application's link does, within its allowance.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const timeval allowance{5, 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &allowance, sizeof allowance);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failures.push_back("probe " + std::to_string(probe) + ": " + std::strerror(errno));
        ::close(fd);
        continue;
      }
      const std::string hello =
          tunnelservice::frame(R"({"type":"hello","version":1,"capabilities":[]})");
      (void)!::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
      pollfd ready{fd, POLLIN, 0};
      char header[4];
      if (::poll(&ready, 1, 5000) != 1 || ::recv(fd, header, sizeof header, 0) != 4) {
        failures.push_back("probe " + std::to_string(probe) + ": no hello");
      }
      ::close(fd);
    }
  }));
  const std::size_t refusedDuring =
      onService([this] { return server_->refusedConnections(); }) - refusedBefore;
  stop = true;
  churner.join();
  ASSERT_TRUE(churnerRan);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GE(refusedDuring, 16u * 1000) << "the churn did not reach the service";
}

// What a churning peer can cost the service: after a batch with many refusals, not one more
// connection is taken until the pause ends, however many wait in the backlog.
TEST_F(TunnelServiceServerTest, ABatchOfRefusalsHoldsTheNextBatchUntilThePauseEnds) {
  // Held connections until the next is refused (the per-uid or the overall bound); from then on
  // every new connection of this uid is refused.
  std::vector<std::unique_ptr<RawServiceClient>> held;
  for (;;) {
    held.push_back(std::make_unique<RawServiceClient>(path()));
    held.back()->hello();
    if (!held.back()->read()) break;
    ASSERT_LE(held.size(), tunnelservice::maxConnections);
  }
  held.pop_back();
  ASSERT_FALSE(held.empty());
  onService([this] {
    server_->setChurnPause(std::chrono::hours(1));
    return 0;
  });
  const std::size_t refusedBefore = onService([this] { return server_->refusedConnections(); });
  // The service's thread waits while the backlog fills, so its first batch finds it full.
  const std::size_t waiting = TunnelServiceServer::acceptBatch + 44;
  std::promise<void> filled;
  asio::post(io_, [&filled] { filled.get_future().wait(); });
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
  for (std::size_t i = 0; i < waiting; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  filled.set_value();
  auto refusedReaches = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (onService([this] { return server_->refusedConnections(); }) - refusedBefore < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  ASSERT_TRUE(refusedReaches(TunnelServiceServer::acceptBatch));
  // Served requests take the service through its reactor again, where a ready backlog would be
  // taken on; the held connections are still answered.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_NE(
        request(*held.front(), R"({"type":"listConfigurations","id":)" + std::to_string(i) + "}")
            .find("configurations"),
        std::string::npos);
  }
  EXPECT_EQ(onService([this] { return server_->refusedConnections(); }) - refusedBefore,
            TunnelServiceServer::acceptBatch);
  // The pause ends: the rest is taken.
  onService([this] {
    server_->setChurnPause(std::chrono::milliseconds(0));
    return 0;
  });
  EXPECT_TRUE(refusedReaches(waiting));
}

// The body of the test below, run in a child process of its own (disabled otherwise). The pause
// after a failed accept is an hour: a second failed accept before the test ends the pause would
// be the loop spinning; ending it brings the next (the positive control), and once descriptors
// are back, the waiting client is served.
TEST_F(TunnelServiceServerTest, DISABLED_OutOfDescriptorsChild) {
  if (!std::getenv("TESK_OUT_OF_DESCRIPTORS_CHILD")) GTEST_SKIP() << "runs as a child only";
  std::mutex lock;
  std::condition_variable changed;
  int acceptFailures = 0;
  LogCaptureSink capture([&](const LogLine& line) {
    if (line.message.find("Accept failed") == std::string::npos) return;
    std::lock_guard hold(lock);
    ++acceptFailures;
    changed.notify_all();
  });
  auto failuresReach = [&](int n) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return acceptFailures >= n; });
  };
  auto failures = [&] {
    std::lock_guard hold(lock);
    return acceptFailures;
  };
  const auto anHour = std::chrono::milliseconds(3'600'000);
  // The sanitizers check a virtual call they have not seen before by probing memory through a
  // pipe of their own, which cannot open while the process is out of descriptors: a server on a
  // socket that does not listen goes through the failure path once first, with descriptors.
  {
    TunnelServiceServer::Acceptor deaf(io_);
    deaf.open();
    deaf.bind(asio::local::stream_protocol::endpoint((folder_ / "deaf.sock").string()));
    auto warmUp = TunnelServiceServer::make(io_.get_executor(), std::move(deaf), host_, 0);
    onService([&] {
      warmUp->setAcceptRetryPause(anHour);
      warmUp->start();
      return 0;
    });
    ASSERT_TRUE(failuresReach(1));
    onService([&] {
      warmUp->close();
      return 0;
    });
  }
  const int warmUpFailures = failures();
  // Calls made out of descriptors, made once before for the same reason.
  const auto nothing = [] { return 0; };
  const auto endPause = [this, anHour] {
    server_->setAcceptRetryPause(anHour);
    return 0;
  };
  onService(nothing);
  onService(endPause);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // A low limit, then every descriptor under it taken but one, which the client gets.
  rlimit low = original;
  low.rlim_cur = std::min<rlim_t>(original.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  RawServiceClient client(path());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(failuresReach(warmUpFailures + 1));
  // Handlers queued behind a spinning accept loop would run after its next attempts.
  for (int i = 0; i < 3; ++i) onService(nothing);
  EXPECT_EQ(failures(), warmUpFailures + 1) << "the accept loop did not pause";
  onService(endPause);
  EXPECT_TRUE(failuresReach(warmUpFailures + 2)) << "no second attempt after the pause";
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  onService(endPause);
  client.hello();
  EXPECT_TRUE(client.read());
  client.sendBody(R"({"type":"listConfigurations","id":1})");
  EXPECT_TRUE(client.read());
  EXPECT_EQ(onService([this] { return server_->acceptFailures(); }), 2u);
}

TEST(TunnelServiceServerLimits, OutOfDescriptorsTheAcceptPausesAndServesOnceTheyAreBack) {
  // Out of descriptors in a process of its own, so nothing else of the tests runs short.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("TESK_OUT_OF_DESCRIPTORS_CHILD", "1", 1);
    ::execl("/proc/self/exe", "TeskPacketTunnelTests", "--gtest_also_run_disabled_tests",
            "--gtest_filter=TunnelServiceServerTest.DISABLED_OutOfDescriptorsChild",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace tesk
