// resolv.conf shared by two network namespaces (as /etc/resolv.conf is unless
// /etc/netns/NAME/resolv.conf exists): what the live tunnel of one wrote is left alone by every
// undo in the other, and put back by the same undo once that tunnel's owner is gone.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TeskPlatform/tunnel/LinuxResolverSetup.hpp"
#include "TeskPlatform/tunnel/LinuxTunnelNetwork.hpp"
#include "TeskPlatform/tunnel/NetworkStateLock.hpp"
#include "TeskPlatform/tunnel/ResolvConfFile.hpp"
#include "TeskSupport/Log.hpp"
#include "Testing/FakeTunnelLayers.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/TunnelPlans.hpp"
#include "Testing/TunnelTestNamespaces.hpp"

namespace tesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TunnelTestNamespaces;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The owner of a namespace's network state while its tunnel lives: a thread in that namespace
// holding its lock, as a serving process does, until the test lets go.
class LiveOwner {
 public:
  LiveOwner(const std::string& netns, const fs::path& lockFolder) {
    std::promise<std::string> taken;
    auto outcome = taken.get_future();
    auto released = release_.get_future();
    thread_ = std::thread([&taken, netns, lockFolder, released = std::move(released)] {
      const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        taken.set_value("cannot enter " + netns);
        return;
      }
      ::close(fd);
      const auto acquired = NetworkStateLock::forService(0ms, lockFolder);
      taken.set_value(acquired ? "" : "the lock was refused: " + acquired.why);
      if (acquired) released.wait();
    });
    failure_ = outcome.get();
  }
  ~LiveOwner() { letGo(); }
  LiveOwner(const LiveOwner&) = delete;
  LiveOwner& operator=(const LiveOwner&) = delete;

  const std::string& failure() const { return failure_; }
  // Ends the hold; the lock is free once this returns.
  void letGo() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
  std::string failure_;
};

class SharedResolvConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to make network namespaces";
    if (!TunnelTestNamespaces::run("ip -V")) TESK_PREREQUISITE_MISSING() << "needs iproute2";
    const std::string pid = std::to_string(::getpid());
    for (const std::string& name : {"tesk-w-" + pid, "tesk-x-" + pid}) {
      TunnelTestNamespaces::run("ip netns del " + name);
      ASSERT_TRUE(TunnelTestNamespaces::run("ip netns add " + name)) << name;
      made_.push_back(name);
    }
    root_ = fs::temp_directory_path() / ("tesk-shared-resolv-" + pid);
    fs::remove_all(root_);
    for (const char* folder : {"etc", "shared", "w", "x", "locks", "x-run"}) {
      fs::create_directories(root_ / folder);
    }
    std::ofstream(resolvConf()) << original_;
  }
  void TearDown() override {
    for (const std::string& name : made_) TunnelTestNamespaces::run("ip netns del " + name);
    if (!root_.empty()) fs::remove_all(root_);
  }

  const std::string& w() const { return made_.at(0); }
  const std::string& x() const { return made_.at(1); }
  fs::path resolvConf() const { return root_ / "etc" / "resolv.conf"; }
  fs::path locks() const { return root_ / "locks"; }

  // The tunnel network of a namespace on `state`: its routes and table a model of its own, its
  // DNS the shared resolv.conf. `lockFolder`: the namespaces' locks as its /run has them.
  std::unique_ptr<LinuxTunnelNetwork> network(const fs::path& state,
                                              const fs::path& lockFolder = {}) const {
    const fs::path folder = lockFolder.empty() ? locks() : lockFolder;
    auto layers = testing::FakeTunnelLayers().make();
    layers.resolvers = std::make_unique<LinuxResolverSetup>(resolvConf(), state, folder);
    return std::make_unique<LinuxTunnelNetwork>(state, std::move(layers), folder);
  }
  // A tunnel applied in `netns` on `state`, whose process is then killed: nothing is undone.
  std::string killedWhileConnected(const std::string& netns, const fs::path& state) const {
    return TunnelTestNamespaces::inNamespace(netns, [&] {
      network(state)->apply(tesk::testing::fullTunnelPlan(), {"teskvpn0", 7});
      return std::string();
    });
  }
  std::string identityOf(const std::string& netns) const {
    return TunnelTestNamespaces::inNamespace(netns,
                                             [] { return NetworkStateLock::namespaceIdentity(); });
  }
  // What an undo and then a start in X on `state` (locks in `lockFolder`) did while another
  // namespace's tunnel stands in the way: whom the undo left the state to, how the start ended
  // ("applied", or its step and error number), and every line logged meanwhile.
  struct HeldUndo {
    std::string left;
    std::string start;
    std::string logged;
  };
  HeldUndo undoAndStartInX(const fs::path& state, const fs::path& lockFolder = {}) const {
    HeldUndo held;
    std::vector<std::string> lines;
    std::mutex linesLock;
    {
      LogCaptureSink capture([&](const LogLine& line) {
        std::lock_guard<std::mutex> guard(linesLock);
        lines.push_back(line.message);
      });
      held.start = TunnelTestNamespaces::inNamespace(x(), [&] {
        held.left = network(state, lockFolder)->restoreAtStartup().leftToNamespace;
        try {
          network(state, lockFolder)->apply(tesk::testing::fullTunnelPlan(), {"teskvpn0", 7});
        } catch (const TunnelNetworkError& error) {
          return std::string(nameOf(error.step())) + " " + std::to_string(error.errorNumber());
        }
        return std::string("applied");
      });
    }
    for (const std::string& line : lines) held.logged += line + "\n";
    return held;
  }
  // resolv.conf and every file of the state folders, by name, but `skipped`.
  std::map<std::string, std::string> files(const fs::path& skipped = {}) const {
    std::map<std::string, std::string> found{{"etc/resolv.conf", read(resolvConf())}};
    for (const char* folder : {"shared", "w", "x"}) {
      for (const auto& entry : fs::directory_iterator(root_ / folder)) {
        if (entry.path() == skipped) continue;
        found[fs::relative(entry.path(), root_).string()] = read(entry.path());
      }
    }
    return found;
  }

  const std::string original_ = "# the member's own\nnameserver 192.0.2.53\n";
  std::vector<std::string> made_;
  fs::path root_;
};

// The tunnel of W lives (its lock held by a thread in W) with its resolv.conf in place; an undo
// in X finds that file by a journal or by its marks. While W's lock is held the undo leaves the
// file, the backups, their records and W's journal byte for byte, says why, and a start in X is
// refused; once W's owner is gone (the control) the same undo puts the member's file back.
TEST_F(SharedResolvConfTest, AnUndoInAnotherNamespaceLeavesTheLiveTunnelsFileUntilItsOwnerIsGone) {
  struct Row {
    const char* name;
    std::function<void()> leave;  // W's tunnel, and what else the row needs, killed or live
    const char* undoFolder;       // the state folder of the undo in X
    const char* why;              // what the held undo logs
  };
  const std::vector<Row> rows = {
      {"W's journal in a state folder both use",
       [&] { ASSERT_EQ(killedWhileConnected(w(), root_ / "shared"), ""); }, "shared",
       "the journal was written in network namespace "},
      {"no journal: W's file known by its marks",
       [&] {
         ASSERT_EQ(killedWhileConnected(w(), root_ / "shared"), "");
         ASSERT_TRUE(fs::remove(root_ / "shared" / TunnelStateJournal::fileName));
       },
       "shared", "resolv.conf is the live tunnel's of network namespace "},
      {"X's own journal, and W's file over X's",
       [&] {
         ASSERT_EQ(killedWhileConnected(x(), root_ / "x"), "");
         ASSERT_EQ(killedWhileConnected(w(), root_ / "w"), "");
       },
       "x", "resolv.conf is the live tunnel's of network namespace "},
  };
  const std::string wIdentity = identityOf(w());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* folder : {"shared", "w", "x"}) {
      fs::remove_all(root_ / folder);
      fs::create_directories(root_ / folder);
    }
    std::ofstream(resolvConf(), std::ios::trunc) << original_;
    LiveOwner owner(w(), locks());
    ASSERT_EQ(owner.failure(), "");
    row.leave();
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path state = root_ / row.undoFolder;
    ASSERT_NE(read(resolvConf()), original_);
    // X's own journal is X's to rewrite; every other file stays as it was.
    const fs::path ownJournal =
        std::string(row.undoFolder) == "x" ? state / TunnelStateJournal::fileName : fs::path();
    const auto before = files(ownJournal);

    const HeldUndo held = undoAndStartInX(state);
    EXPECT_EQ(held.start, "removal " + std::to_string(TunnelNetworkError::inUseElsewhere));
    EXPECT_EQ(held.left, wIdentity);
    EXPECT_EQ(files(ownJournal), before);
    EXPECT_NE(held.logged.find(row.why + wIdentity), std::string::npos) << held.logged;

    owner.letGo();
    EXPECT_EQ(TunnelTestNamespaces::inNamespace(
                  x(), [&] { return network(state)->restoreAtStartup().leftToNamespace; }),
              "");
    EXPECT_EQ(read(resolvConf()), original_);
    for (const char* name :
         {ResolvConfFile::backupName, ResolvConfFile::originalName, TunnelStateJournal::fileName}) {
      EXPECT_FALSE(fs::exists(state / name)) << name;
    }
  }
}

// The tunnel of W lives: its service's lock held, and its network (which holds the lock on the
// resolv.conf it wrote) alive. An undo in X that cannot see W's lock (X has a /run of its own, or
// W's lock file was removed from the shared one) still leaves the file, the backup, its record
// and W's journal byte for byte, by the file's own lock, and says why; a start in X is refused as
// one that another live tunnel stands in the way of. Once W's tunnel is gone (the control) the
// same undo puts the member's file back.
TEST_F(SharedResolvConfTest, AnUndoThatCannotSeeTheLiveNamespacesLockLeavesTheFileItsWriterHolds) {
  struct Row {
    const char* name;
    bool ownRun;             // X's locks in a /run of its own; else W's lock file removed
    const char* undoFolder;  // the state folder of the undo in X
    const char* why;         // what the held undo logs
  };
  const std::vector<Row> rows = {
      {"X with a /run of its own, on W's state folder", true, "shared",
       "the journal was written in network namespace "},
      {"X with a /run of its own and a state folder of its own", true, "x",
       "resolv.conf is the live tunnel's of network namespace "},
      {"W's lock file removed from the shared /run, on W's state folder", false, "shared",
       "the journal was written in network namespace "},
  };
  const std::string wIdentity = identityOf(w());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* folder : {"shared", "w", "x", "locks", "x-run"}) {
      fs::remove_all(root_ / folder);
      fs::create_directories(root_ / folder);
    }
    std::ofstream(resolvConf(), std::ios::trunc) << original_;
    LiveOwner owner(w(), locks());
    ASSERT_EQ(owner.failure(), "");
    std::unique_ptr<LinuxTunnelNetwork> live;
    ASSERT_EQ(TunnelTestNamespaces::inNamespace(
                  w(),
                  [&] {
                    live = network(root_ / "shared");
                    live->apply(tesk::testing::fullTunnelPlan(), {"teskvpn0", 7});
                    return std::string();
                  }),
              "");
    if (!row.ownRun) {
      ASSERT_TRUE(fs::remove(TunnelTestNamespaces::inNamespace(
          w(), [&] { return NetworkStateLock::pathFor(locks()); })));
    }
    const fs::path xLocks = row.ownRun ? root_ / "x-run" : locks();
    const fs::path state = root_ / row.undoFolder;
    ASSERT_NE(read(resolvConf()), original_);
    const fs::path ownJournal =
        std::string(row.undoFolder) == "x" ? state / TunnelStateJournal::fileName : fs::path();
    const auto before = files(ownJournal);

    const HeldUndo held = undoAndStartInX(state, xLocks);
    EXPECT_EQ(held.start, "removal " + std::to_string(TunnelNetworkError::inUseElsewhere));
    EXPECT_EQ(held.left, wIdentity);
    EXPECT_EQ(files(ownJournal), before);
    EXPECT_NE(held.logged.find(row.why + wIdentity), std::string::npos) << held.logged;

    live.reset();  // W's service killed: its lock on resolv.conf goes with it
    owner.letGo();
    EXPECT_EQ(TunnelTestNamespaces::inNamespace(
                  x(), [&] { return network(state, xLocks)->restoreAtStartup().leftToNamespace; }),
              "");
    EXPECT_EQ(read(resolvConf()), original_);
  }
}

}  // namespace
}  // namespace tesk::platform
