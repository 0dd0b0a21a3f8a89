// The tunnel network facade's journal: one that cannot be undone is never written over, the first
// apply after a failed undo heals, and the table goes in only once the journal names it.
#include <errno.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LinuxTunnelNetworkFixture.hpp"

namespace tesk::platform {
namespace {

TEST_F(LinuxTunnelNetworkTest, AJournalThatCannotBeUndoneIsNeverWrittenOver) {
  // A dead run's state whose undo keeps failing (its resolver record cannot be put back).
  {
    auto dead = make();
    dead->apply(ipv4Plan(), kDevice);
  }
  layers_.model->failPrefix = "dns-";
  layers_.model->failErrno = EIO;
  EXPECT_THROW(make()->restoreAtStartup(), TunnelNetworkError);
  ASSERT_TRUE(journalExists());
  std::ifstream in(folder_ / TunnelStateJournal::fileName);
  const std::string journal((std::istreambuf_iterator<char>(in)), {});

  // Each apply retries the undo first; while it fails, nothing else is done and the journal
  // stays as it is.
  layers_.model->failPrefix = "dns-";
  layers_.model->log.clear();
  try {
    make()->apply(ipv4Plan(), kDevice);
    ADD_FAILURE() << "applied over a journal that could not be undone";
  } catch (const TunnelNetworkError& error) {
    EXPECT_EQ(error.step(), TunnelNetworkStep::removal);
    EXPECT_EQ(error.part(), TunnelNetworkStep::resolvers);
    EXPECT_EQ(error.errorNumber(), EIO);
  }
  EXPECT_EQ(layers_.model->log, Lines{"! dns- 7 10.8.0.1"});
  std::ifstream again(folder_ / TunnelStateJournal::fileName);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), journal);
}

// Whatever left state behind, the next apply undoes it and goes on, on the same object (no
// restart of the service) and on a new one alike.
TEST_F(LinuxTunnelNetworkTest, TheFirstApplyAfterAFailedUndoHealsAndGoesThrough) {
  struct Case {
    const char* name;
    std::function<void(LinuxTunnelNetwork&)> leave;  // leaves state behind; `network` lives on
  };
  auto failNextUndoOf = [this](const char* prefix) {
    layers_.model->failPrefix = prefix;
    layers_.model->failErrno = ETIME;
  };
  const std::vector<Case> cases = {
      {"a failed apply whose undo failed too",
       [&](LinuxTunnelNetwork& network) {
         // The DNS step fails (a stuck helper), and so does its undo.
         network.setStepObserver([](TunnelNetworkStep step) {
           if (step == TunnelNetworkStep::resolvers) {
             throw TunnelNetworkError(TunnelNetworkStep::resolvers, ETIME);
           }
         });
         failNextUndoOf("dns-");
         try {
           network.apply(ipv4Plan(), kDevice);
           ADD_FAILURE() << "applied";
         } catch (const TunnelNetworkError& error) {
           EXPECT_EQ(error.step(), TunnelNetworkStep::resolvers);  // the cause, not the undo
         }
         network.setStepObserver({});
       }},
      {"a failed remove",
       [&](LinuxTunnelNetwork& network) {
         network.apply(ipv4Plan(), kDevice);
         failNextUndoOf("route- 0.0.0.0/1");
         EXPECT_THROW(network.remove(), TunnelNetworkError);
       }},
      {"a failed start-up restore",
       [&](LinuxTunnelNetwork& network) {
         make()->apply(ipv4Plan(), kDevice);  // a dead run
         failNextUndoOf("filter-");
         EXPECT_THROW(network.restoreAtStartup(), TunnelNetworkError);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool sameObject : {true, false}) {
      SCOPED_TRACE(sameObject ? "same object" : "new object");
      std::filesystem::remove_all(folder_);
      std::filesystem::create_directories(folder_);
      layers_.model->installed.clear();
      auto network = make();
      c.leave(*network);
      ASSERT_TRUE(journalExists());
      ASSERT_FALSE(installed().empty());
      auto next = sameObject ? std::move(network) : make();
      next->apply(ipv4Plan(), kDevice);
      next->remove();
      EXPECT_TRUE(installed().empty());
      EXPECT_FALSE(journalExists());
    }
  }
}

// A packet filter that, at each install, keeps the journal's bytes as they are on disk at that
// moment (none when there is no journal): what a start-up after a kill at that instant would
// read. The rest goes to the fake filter it wraps.
class JournalAtInstall final : public PacketFilter {
 public:
  JournalAtInstall(std::unique_ptr<PacketFilter> inner, std::filesystem::path journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}
  void install(const LeakBlockingPolicy& policy) override {
    std::ifstream in(journal_, std::ios::binary);
    snapshots.push_back(
        in ? std::optional<std::string>(std::string((std::istreambuf_iterator<char>(in)), {}))
           : std::nullopt);
    if (snapshots.size() == 1) taken_.set_value();
    inner_->install(policy);
  }
  bool remove(bool recorded) override { return inner_->remove(recorded); }
  bool markedTablePresent() override { return inner_->markedTablePresent(); }
  void prepare() override { inner_->prepare(); }
  void releasePrepared() override { inner_->releasePrepared(); }

  // Ready once the first install has taken its copy.
  std::shared_future<void> firstInstall() { return taken_.get_future().share(); }
  // Read once apply() has returned (the install runs on a thread of the apply's own).
  std::vector<std::optional<std::string>> snapshots;

 private:
  std::unique_ptr<PacketFilter> inner_;
  std::filesystem::path journal_;
  std::promise<void> taken_;
};

// The fake route table whose first change waits (10 s at most) until `first` is ready: the apply
// then writes nothing more to its journal before the table has gone in, so the journal the table
// meets is the one the apply wrote before it, and not a later one by chance.
class RoutesAfter final : public RouteTable {
 public:
  RoutesAfter(std::unique_ptr<RouteTable> inner, std::shared_future<void> first)
      : inner_(std::move(inner)), first_(std::move(first)) {}
  void setMtu(int index, int mtu) override {
    first_.wait_for(std::chrono::seconds(10));
    inner_->setMtu(index, mtu);
  }
  void addAddress(int index, const IPPrefix& address) override {
    inner_->addAddress(index, address);
  }
  bool removeAddress(int index, const IPPrefix& address) override {
    return inner_->removeAddress(index, address);
  }
  void setUp(int index) override { inner_->setUp(index); }
  std::optional<RoutePath> pathTo(const std::string& address) override {
    return inner_->pathTo(address);
  }
  bool addRoute(const TunnelRoute& route) override { return inner_->addRoute(route); }
  RouteRemoval removeRoute(const TunnelRoute& route) override { return inner_->removeRoute(route); }
  bool hasIPv6() override { return inner_->hasIPv6(); }
  std::vector<TunnelRoute> removeMarkedRoutes() override { return inner_->removeMarkedRoutes(); }
  bool hasMarkedRoutes() override { return inner_->hasMarkedRoutes(); }
  std::optional<std::string> tunnelDeviceName(int index) override {
    return inner_->tunnelDeviceName(index);
  }

 private:
  std::unique_ptr<RouteTable> inner_;
  std::shared_future<void> first_;
};

// The leak-blocking table blocks every packet outside the tunnel, so one that no journal names is
// one that no start-up deletes. It goes in only once the journal names it: a process killed at
// the instant it went in leaves a journal from which the next start-up deletes it. And when the
// journal cannot be written (here its folder is gone), the apply fails before any table goes in.
TEST_F(LinuxTunnelNetworkTest, TheTableGoesInOnlyOnceTheJournalNamesIt) {
  struct Case {
    const char* name;
    bool journalWritable;
  };
  const Case cases[] = {{"the journal cannot be written", false}, {"the journal is written", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path state = folder_ / (c.journalWritable ? "state" : "missing");
    if (c.journalWritable) std::filesystem::create_directories(state);
    FakeTunnelLayers layers;
    LinuxTunnelNetwork::Layers parts = layers.make();
    auto witness = std::make_unique<JournalAtInstall>(std::move(parts.filter),
                                                      state / TunnelStateJournal::fileName);
    JournalAtInstall& filter = *witness;
    parts.routes = std::make_unique<RoutesAfter>(std::move(parts.routes), witness->firstInstall());
    parts.filter = std::move(witness);
    LinuxTunnelNetwork network(state, std::move(parts));
    if (!c.journalWritable) {
      try {
        network.apply(ipv4Plan(), kDevice);
        ADD_FAILURE() << "applied without a journal";
      } catch (const TunnelNetworkError& error) {
        EXPECT_EQ(error.step(), TunnelNetworkStep::journal);
      }
      EXPECT_TRUE(filter.snapshots.empty())
          << "the table went in although no journal could name it: a kill before the undo would "
             "leave a table that blocks everything and that no start-up deletes";
      continue;
    }
    network.apply(ipv4Plan(), kDevice);
    ASSERT_EQ(filter.snapshots.size(), 1u);
    ASSERT_TRUE(filter.snapshots.front())
        << "the table went in while there was no journal yet: a kill at that instant would leave "
           "a table that blocks everything and that no start-up deletes";
    // The start-up after a kill at that instant: its journal as it was then, the table in place.
    const std::filesystem::path restarted = folder_ / "restarted";
    std::filesystem::create_directories(restarted);
    std::ofstream(restarted / TunnelStateJournal::fileName, std::ios::binary)
        << *filter.snapshots.front();
    FakeTunnelLayers after;
    after.model->installed.insert("filter ");
    LinuxTunnelNetwork(restarted, after.make()).restoreAtStartup();
    EXPECT_EQ(after.model->installed.count("filter "), 0u)
        << "a start-up after a kill at the instant the table went in leaves it in place: the "
           "journal did not name it yet:\n"
        << *filter.snapshots.front();
    network.remove();
  }
}

}  // namespace
}  // namespace tesk::platform
