// The tunnel network facade over recording fakes of its layers: order, all-or-nothing, undo
// from the journal after a crash, and what is never undone.
#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TeskPlatform/tunnel/LinuxTunnelNetwork.hpp"
#include "Testing/FakeTunnelLayers.hpp"

namespace tesk::platform {
namespace {

using testing::FakeTunnelLayers;
using Lines = std::vector<std::string>;

// Stands for the process dying: escapes apply without any undo.
struct Crash {};

TunnelNetworkSettings ipv4Plan() {
  TunnelNetworkSettings settings;
  settings.serverAddress = "198.51.100.7";
  settings.serverPort = 443;
  settings.mtu = 1400;
  settings.addresses = {{"10.8.0.2", 24}};
  settings.includedRoutes = {{"0.0.0.0", 0}, {"10.9.1.1", 16}, {"10.9.0.0", 16}};
  settings.excludedRoutes = {{"192.168.50.1", 24}};
  settings.resolvers = {"10.8.0.1"};
  return settings;
}

const TunnelDevice kDevice{"teskvpn0", 7};

class LinuxTunnelNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised case's name holds a '/' ("UndoesEverythingAndReportsTheStep/link"): kept,
    // it would make the folder a nested one, and TearDown would leave its parent behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    folder_ = std::filesystem::temp_directory_path() /
              ("tesk-tunnel-network-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::unique_ptr<LinuxTunnelNetwork> make() {
    return std::make_unique<LinuxTunnelNetwork>(folder_, layers_.make());
  }
  bool journalExists() const {
    return std::filesystem::exists(folder_ / TunnelStateJournal::fileName);
  }
  std::set<std::string> installed() const { return layers_.model->installed; }
  // How many journals have been set aside as unreadable.
  std::size_t setAside() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      count += entry.path().filename().string().find(".unreadable") != std::string::npos;
    }
    return count;
  }

  // A run killed while connected: what it installed stays, and its journal, but for its TUN
  // device's address, which went with the device when the process died.
  void leaveADeadRun() {
    {
      auto dead = make();
      dead->apply(ipv4Plan(), kDevice);  // killed while connected
    }
    layers_.model->installed.erase("address 7 10.8.0.2/24");
  }
  // Rewrites the journal a dead run left as `edit` changes it.
  void editJournal(const std::function<void(Json::Value&)>& edit) {
    TunnelStateJournal journal(folder_);
    auto state = journal.read();
    ASSERT_TRUE(state);
    edit(*state);
    journal.write(*state);
  }

  // A start-up restore whose DNS part cannot be undone yet is refused at the removal's resolver
  // step; a journal of ours keeps the DNS settings, and the next try (an apply here) undoes them
  // first.
  void expectTheNextTryToUndoADnsPartThatFailed() {
    layers_.model->failPrefix = "dns sweep";
    layers_.model->failErrno = EIO;
    try {
      make()->restoreAtStartup();
      ADD_FAILURE() << "restored";
    } catch (const TunnelNetworkError& error) {
      EXPECT_EQ(error.step(), TunnelNetworkStep::removal);
      EXPECT_EQ(error.part(), TunnelNetworkStep::resolvers);
    }
    EXPECT_EQ(installed(), std::set<std::string>{"dns 7 10.8.0.1"});
    ASSERT_TRUE(journalExists());
    // The journal that failed undo wrote is read back as it is, not set aside as unreadable.
    const std::size_t aside = setAside();
    auto next = make();
    next->apply(ipv4Plan(), kDevice);
    EXPECT_EQ(setAside(), aside) << "the journal a failed undo wrote was set aside";
    next->remove();
    EXPECT_TRUE(installed().empty());
    EXPECT_FALSE(journalExists());
  }

  std::filesystem::path folder_;
  FakeTunnelLayers layers_;
};

TEST_F(LinuxTunnelNetworkTest, AppliesInOrderAndRemovesInReverse) {
  auto network = make();
  // A connect readies the leak blocking's transaction first; dropping the handle once the start
  // has ended gives up what the apply did not take.
  auto prepared = network->prepare();
  EXPECT_EQ(layers_.model->log, Lines{"filter prepare"});
  layers_.model->log.clear();
  network->apply(ipv4Plan(), kDevice);
  prepared.reset();
  ASSERT_FALSE(layers_.model->log.empty());
  EXPECT_EQ(layers_.model->log.back(), "filter release");
  layers_.model->log.pop_back();
  // The leak blocking goes in beside the other steps, on a thread of its own, but always before
  // the DNS changes.
  Lines log = layers_.model->log;
  const auto filter = std::find(log.begin(), log.end(), "filter+ ");
  ASSERT_NE(filter, log.end());
  EXPECT_LT(filter - log.begin(),
            std::find(log.begin(), log.end(), "dns+ 7 10.8.0.1") - log.begin());
  log.erase(filter);
  const Lines applied{
      "mtu 7 1400",
      "address+ 7 10.8.0.2/24",
      "up 7",
      "path 198.51.100.7",
      "path 192.168.50.0",
      "route+ 198.51.100.7/32 via 192.0.2.1 dev 2",
      "route+ 192.168.50.0/24 via 192.0.2.1 dev 2",
      "route+ 0.0.0.0/1 dev 7",
      "route+ 128.0.0.0/1 dev 7",
      "route+ 10.9.0.0/16 dev 7",  // listed twice in two spellings, installed once
      "route+ ::/1 unreachable",   // the tunnel carries no IPv6: nothing leaves outside it
      "route+ 8000::/1 unreachable",
      "dns+ 7 10.8.0.1",
  };
  EXPECT_EQ(log, applied);
  EXPECT_TRUE(journalExists());

  layers_.model->log.clear();
  network->remove();
  EXPECT_EQ(layers_.model->log, (Lines{
                                    "dns- 7 10.8.0.1",
                                    "route- 8000::/1 unreachable",
                                    "route- ::/1 unreachable",
                                    "route- 10.9.0.0/16 dev 7",
                                    "route- 128.0.0.0/1 dev 7",
                                    "route- 0.0.0.0/1 dev 7",
                                    "route- 192.168.50.0/24 via 192.0.2.1 dev 2",
                                    "route- 198.51.100.7/32 via 192.0.2.1 dev 2",
                                    "filter- ",
                                    "address- 7 10.8.0.2/24",
                                }));
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(journalExists());
  network->remove();  // nothing applied: nothing happens
  EXPECT_EQ(layers_.model->log.size(), 10u);
}

TEST_F(LinuxTunnelNetworkTest, DualStackGetsHalvesOfBothFamiliesAndNoUnreachableRoutes) {
  TunnelNetworkSettings settings = ipv4Plan();
  settings.addresses.push_back({"fd00:8::2", 64});
  settings.includedRoutes = {{"::", 0}};
  settings.excludedRoutes.clear();
  make()->apply(settings, kDevice);
  const std::set<std::string> routes{"route 198.51.100.7/32 via 192.0.2.1 dev 2",
                                     "route 0.0.0.0/1 dev 7", "route 128.0.0.0/1 dev 7",
                                     "route ::/1 dev 7", "route 8000::/1 dev 7"};
  std::set<std::string> installedRoutes;
  for (const std::string& line : installed()) {
    if (line.rfind("route ", 0) == 0) installedRoutes.insert(line);
  }
  EXPECT_EQ(installedRoutes, routes);
}

TEST_F(LinuxTunnelNetworkTest, AHostWithoutIPv6GetsNoIPv6RoutesOrRules) {
  layers_.model->hostIPv6 = false;
  auto network = make();
  network->apply(ipv4Plan(), kDevice);
  for (const std::string& line : installed()) {
    EXPECT_EQ(line.find("::"), std::string::npos) << line;
  }
  EXPECT_EQ(installed().count("route 0.0.0.0/1 dev 7"), 1u);
  network->remove();
  EXPECT_TRUE(installed().empty());
}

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

struct FailureCase {
  const char* failAt;
  TunnelNetworkStep step;
};

class ApplyFailureTest : public LinuxTunnelNetworkTest,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ApplyFailureTest, UndoesEverythingAndReportsTheStep) {
  layers_.model->failPrefix = GetParam().failAt;
  layers_.model->failErrno = EACCES;
  auto network = make();
  try {
    network->apply(ipv4Plan(), kDevice);
    FAIL() << "apply succeeded";
  } catch (const TunnelNetworkError& error) {
    EXPECT_EQ(error.step(), GetParam().step);
    EXPECT_EQ(error.errorNumber(), EACCES);
    EXPECT_EQ(error.domain(), "TeskVPN.TunnelNetwork");
    EXPECT_EQ(error.code(), static_cast<int>(GetParam().step));
  }
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(journalExists());
  network->apply(ipv4Plan(), kDevice);  // nothing left applied: a new apply goes through
  EXPECT_FALSE(installed().empty());
}

INSTANTIATE_TEST_SUITE_P(EachStep, ApplyFailureTest,
                         ::testing::Values(FailureCase{"mtu", TunnelNetworkStep::link},
                                           FailureCase{"address+", TunnelNetworkStep::addresses},
                                           FailureCase{"up", TunnelNetworkStep::linkUp},
                                           FailureCase{"path", TunnelNetworkStep::serverRoute},
                                           FailureCase{"filter+", TunnelNetworkStep::packetFilter},
                                           FailureCase{"route+ 10.9", TunnelNetworkStep::routes},
                                           FailureCase{"dns+", TunnelNetworkStep::resolvers}),
                         [](const auto& info) { return std::string(nameOf(info.param.step)); });

class CrashTest : public LinuxTunnelNetworkTest,
                  public ::testing::WithParamInterface<TunnelNetworkStep> {};

TEST_P(CrashTest, StartupRestoreUndoesWhatADeadProcessLeft) {
  {
    auto network = make();
    network->setStepObserver([](TunnelNetworkStep step) {
      if (step == GetParam()) throw Crash{};
    });
    EXPECT_THROW(network->apply(ipv4Plan(), kDevice), Crash);
  }
  auto next = make();
  next->restoreAtStartup();
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(journalExists());
}

INSTANTIATE_TEST_SUITE_P(EachStep, CrashTest,
                         ::testing::Values(TunnelNetworkStep::journal, TunnelNetworkStep::link,
                                           TunnelNetworkStep::addresses, TunnelNetworkStep::linkUp,
                                           TunnelNetworkStep::serverRoute,
                                           TunnelNetworkStep::packetFilter,
                                           TunnelNetworkStep::routes, TunnelNetworkStep::resolvers),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

TEST_F(LinuxTunnelNetworkTest, ARouteThatWasThereBeforeIsNeverUndone) {
  const std::string theirs = "route 192.168.50.0/24 via 192.0.2.1 dev 2";
  layers_.model->preexisting.insert("192.168.50.0/24 via 192.0.2.1 dev 2");
  layers_.model->installed.insert(theirs);
  {  // a process killed after the routes went in, then a start-up restore
    auto network = make();
    network->setStepObserver([](TunnelNetworkStep step) {
      if (step == TunnelNetworkStep::resolvers) throw Crash{};
    });
    EXPECT_THROW(network->apply(ipv4Plan(), kDevice), Crash);
    make()->restoreAtStartup();
    EXPECT_EQ(installed(), std::set<std::string>{theirs});
  }
  {  // a later route failing: the undo of the failed apply
    layers_.model->failPrefix = "route+ 10.9";
    layers_.model->failErrno = EEXIST + 1000;
    EXPECT_THROW(make()->apply(ipv4Plan(), kDevice), TunnelNetworkError);
    EXPECT_EQ(installed(), std::set<std::string>{theirs});
  }
  {  // and a plain remove
    auto network = make();
    network->apply(ipv4Plan(), kDevice);
    network->remove();
    EXPECT_EQ(installed(), std::set<std::string>{theirs});
  }
}

TEST_F(LinuxTunnelNetworkTest, ARestoreReportsTheRoutesAnotherProgramReplaced) {
  {
    auto dead = make();
    dead->apply(ipv4Plan(), kDevice);
  }
  layers_.model->replaced.insert("8000::/1 unreachable");
  const TunnelUndoReport report = make()->restoreAtStartup();
  EXPECT_EQ(report.replacedRoutes, std::vector<std::string>{"8000::/1"});
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(journalExists());  // the replaced route is not ours to retry
}

TEST_F(LinuxTunnelNetworkTest, AFailedRemoveKeepsWhatIsLeftForTheNextTry) {
  auto network = make();
  network->apply(ipv4Plan(), kDevice);
  layers_.model->failPrefix = "route- 0.0.0.0/1";
  layers_.model->failErrno = EPERM;
  try {
    network->remove();
    FAIL() << "remove succeeded";
  } catch (const TunnelNetworkError& error) {
    EXPECT_EQ(error.step(), TunnelNetworkStep::removal);
    EXPECT_EQ(error.errorNumber(), EPERM);
  }
  EXPECT_EQ(installed(), (std::set<std::string>{"route 0.0.0.0/1 dev 7"}));
  EXPECT_TRUE(journalExists());
  // A second remove tries the rest again, and fails as long as it cannot be undone: a stop's
  // retry never reports a cleanup that did not happen.
  layers_.model->failPrefix = "route- 0.0.0.0/1";
  EXPECT_THROW(network->remove(), TunnelNetworkError);
  EXPECT_EQ(installed(), (std::set<std::string>{"route 0.0.0.0/1 dev 7"}));
  EXPECT_TRUE(journalExists());
  // A process that dies now leaves the rest to the next start-up.
  make()->restoreAtStartup();
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(journalExists());
  // What is done is done: a remove after it has nothing left to do.
  network->remove();
  EXPECT_TRUE(installed().empty());
}

TEST_F(LinuxTunnelNetworkTest, RefusesWithoutTouchingAnything) {
  auto network = make();
  auto refused = [&](TunnelNetworkSettings settings, TunnelDevice device, int error) {
    try {
      network->apply(settings, device);
      ADD_FAILURE() << "applied";
    } catch (const TunnelNetworkError& failure) {
      EXPECT_EQ(failure.step(), TunnelNetworkStep::settings);
      EXPECT_EQ(failure.errorNumber(), error);
    }
  };
  TunnelNetworkSettings bad = ipv4Plan();
  bad.serverAddress = "vpn.example";
  refused(bad, kDevice, EINVAL);
  bad = ipv4Plan();
  bad.addresses = {{"10.8.0.2", 33}};
  refused(bad, kDevice, EINVAL);
  bad = ipv4Plan();
  bad.resolvers = {"fd00::1"};  // no IPv6 tunnel address
  refused(bad, kDevice, EINVAL);
  bad = ipv4Plan();
  bad.excludedRoutes = {{"10.0.0.1%eth0", 8}};
  refused(bad, kDevice, EINVAL);
  EXPECT_TRUE(layers_.model->log.empty());

  network->apply(ipv4Plan(), kDevice);
  const std::size_t changes = layers_.model->log.size();
  refused(ipv4Plan(), kDevice, EBUSY);
  EXPECT_EQ(layers_.model->log.size(), changes);
}

// A journal that cannot be read is set aside, and what carries our marks is undone without
// it; what cannot be undone so is retried by every restore and apply until it is.
TEST_F(LinuxTunnelNetworkTest, AnUnreadableJournalIsSetAsideAndWhatIsOursUndoneWithoutIt) {
  const std::vector<std::pair<const char*, const char*>> journals = {
      {"damaged", "{\"version\": 1, \"routes\": ["},
      {"of a newer version", "{\"version\": 99}"},
  };
  for (const auto& [name, text] : journals) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    leaveADeadRun();
    ASSERT_FALSE(installed().empty());
    std::ofstream(folder_ / TunnelStateJournal::fileName, std::ios::trunc) << text;

    // The DNS part cannot be undone yet: the restore fails, and says so in a journal of ours.
    expectTheNextTryToUndoADnsPartThatFailed();
    EXPECT_TRUE(std::filesystem::exists(folder_ / "tunnel-network.json.unreadable"));
  }
}

// The journal is gone (deleted by hand, a cleaned state folder) while a dead run's state is
// installed: the start-up finds what carries our marks without it and undoes it, with a firewall
// transaction only when our table is there. What it cannot undo yet refuses the start-up, and a
// journal of ours then says so until a later try succeeds.
TEST_F(LinuxTunnelNetworkTest, ALostJournalStillUndoesWhatCarriesOurMarks) {
  struct Case {
    const char* name;
    std::set<std::string> left;  // of the dead run's state, what is still installed
  };
  const std::vector<Case> cases = {
      {"all of it",
       {"filter ", "route 0.0.0.0/1 dev 7", "route 198.51.100.7/32 via 192.0.2.1 dev 2",
        "route ::/1 unreachable", "dns 7 10.8.0.1"}},
      {"the table alone", {"filter "}},
      {"a route alone", {"route ::/1 unreachable"}},
      {"the DNS settings alone", {"dns 7 10.8.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    {
      auto dead = make();
      dead->apply(ipv4Plan(), kDevice);  // killed while connected
    }
    for (const std::string& part : c.left) ASSERT_EQ(installed().count(part), 1u) << part;
    layers_.model->installed = c.left;
    layers_.model->filterRemovals = 0;
    std::filesystem::remove(folder_ / TunnelStateJournal::fileName);

    EXPECT_NO_THROW(make()->restoreAtStartup());
    EXPECT_TRUE(installed().empty());
    EXPECT_EQ(layers_.model->filterRemovals, c.left.count("filter ") ? 1 : 0);
    EXPECT_FALSE(journalExists());
  }

  // The DNS part cannot be undone yet: the start-up fails, a journal of ours keeps what is left,
  // and the next try (an apply here) undoes it first.
  leaveADeadRun();
  std::filesystem::remove(folder_ / TunnelStateJournal::fileName);
  expectTheNextTryToUndoADnsPartThatFailed();
}

// A journal with a field of the wrong kind says as little as a damaged one: it is set aside
// and what carries our marks is undone without it, instead of an undo that fails on it at
// every start.
TEST_F(LinuxTunnelNetworkTest, AJournalWithAFieldOfTheWrongKindIsSetAsideAndWhatIsOursUndone) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> spoil;
  };
  const std::vector<Case> cases = {
      {"packetFilter a text", [](Json::Value& state) { state["packetFilter"] = "yes"; }},
      {"device a list",
       [](Json::Value& state) { state["device"] = Json::Value(Json::arrayValue); }},
      {"a route's prefix a text", [](Json::Value& state) { state["routes"][0]["prefix"] = "x"; }},
      {"an address's prefix a text",
       [](Json::Value& state) { state["addresses"][0]["prefix"] = "x"; }},
      {"routes an object", [](Json::Value& state) { state["routes"] = Json::objectValue; }},
      {"the resolver record's field a number",
       [](Json::Value& state) { state["resolvers"]["what"] = 5; }},
      {"unrecorded a number", [](Json::Value& state) { state["unrecorded"] = 1; }},
      // Well-typed, but naming nothing that apply() makes.
      {"a route's prefix out of range",
       [](Json::Value& state) { state["routes"][0]["prefix"] = 999; }},
      {"a route of an unknown kind",
       [](Json::Value& state) { state["routes"][0]["kind"] = "bogus"; }},
      {"a route's gateway no address",
       [](Json::Value& state) { state["routes"][0]["gateway"] = "gateway"; }},
      {"an address no address",
       [](Json::Value& state) { state["addresses"][0]["address"] = "10.8.0.999"; }},
      {"the device's index negative", [](Json::Value& state) { state["device"]["index"] = -7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    leaveADeadRun();
    ASSERT_NO_FATAL_FAILURE(editJournal(c.spoil));

    EXPECT_NO_THROW(make()->restoreAtStartup());
    EXPECT_TRUE(installed().empty());
    EXPECT_FALSE(journalExists());
    EXPECT_TRUE(std::filesystem::exists(folder_ / "tunnel-network.json.unreadable"));
  }
}

// A readable journal is no proof that it names everything of ours, nor that what it names is
// ours: after its undo, what still carries our marks goes too, addresses go only from our own TUN
// device (name and index both), and a restore that cannot remove what is ours fails, leaving a
// journal that makes the next try look again.
TEST_F(LinuxTunnelNetworkTest, ARestoreLeavesNothingOfOursAndTouchesNoOtherDevice) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> edit;
    std::set<std::string> others;  // another program's state, there before and after
  };
  const std::vector<Case> cases = {
      {"a journal naming no routes and no DNS settings",
       [](Json::Value& state) {
         state["routes"] = Json::Value(Json::arrayValue);
         state["resolvers"] = Json::Value();
       },
       {}},
      {"a journal naming another device's index and address",
       [](Json::Value& state) {
         state["device"]["index"] = 2;
         state["addresses"][0]["address"] = "192.0.2.10";
       },
       {"address 2 192.0.2.10/24"}},
      {"a journal naming our device's index under another name",
       [](Json::Value& state) { state["device"]["name"] = "teskvpn1"; },
       {"address 7 10.8.0.2/24"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    leaveADeadRun();
    for (const std::string& other : c.others) layers_.model->installed.insert(other);
    ASSERT_NO_FATAL_FAILURE(editJournal(c.edit));

    EXPECT_NO_THROW(make()->restoreAtStartup());
    EXPECT_EQ(installed(), c.others);
    EXPECT_FALSE(journalExists());
    layers_.model->installed.clear();
  }

  // What carries our marks cannot be removed: the restore fails and says so, and the journal it
  // leaves makes the next restore look again.
  leaveADeadRun();
  ASSERT_NO_FATAL_FAILURE(
      editJournal([](Json::Value& state) { state["routes"] = Json::Value(Json::arrayValue); }));
  layers_.model->failPrefix = "route sweep";
  layers_.model->failErrno = EIO;
  EXPECT_THROW(make()->restoreAtStartup(), TunnelNetworkError);
  EXPECT_EQ(installed().count("route 0.0.0.0/1 dev 7"), 1u);
  ASSERT_TRUE(journalExists());
  EXPECT_EQ(setAside(), 0u);
  EXPECT_NO_THROW(make()->restoreAtStartup());
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(journalExists());
}

TEST_F(LinuxTunnelNetworkTest, AStartUpWithNothingToUndoRunsNoFirewallTransaction) {
  make()->restoreAtStartup();
  EXPECT_EQ(layers_.model->filterRemovals, 0);
  EXPECT_TRUE(layers_.model->log.empty());
  // Positive control: with a journal, the same restore removes the table.
  {
    auto dead = make();
    dead->apply(ipv4Plan(), kDevice);
  }
  make()->restoreAtStartup();
  EXPECT_EQ(layers_.model->filterRemovals, 1);
  EXPECT_TRUE(installed().empty());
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

TEST(TunnelNetworkSettings, PrefixLengthOfMask) {
  const std::vector<std::pair<const char*, int>> cases{
      {"255.255.255.0", 24}, {"0.0.0.0", 0},        {"255.255.255.255", 32}, {"255.255.128.0", 17},
      {"255.0.255.0", -1},   {"0.255.255.255", -1}, {"ffff::", -1},          {"255.255.255", -1}};
  for (const auto& [mask, length] : cases) {
    EXPECT_EQ(TunnelNetworkSettings::prefixLengthOfMask(mask), length) << mask;
  }
}

}  // namespace
}  // namespace tesk::platform
