// The tunnel network facade's restore at start-up: undo from the journal of a dead process, from
// an unreadable or lost journal by our marks, and nothing undone of another program's.
#include <errno.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "LinuxTunnelNetworkFixture.hpp"

namespace tesk::platform {
namespace {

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

// Marks name no owner. While another process's TUN device of ours lives (a second serving
// process that no lock file showed), what carries them is that tunnel's: neither a start-up
// restore nor an apply undoes any of it, and the apply is refused. The controls: with no live
// device but the apply's own, the same marks are undone.
TEST_F(LinuxTunnelNetworkTest, WhatCarriesOurMarksIsLeftToAnotherProcesssLiveTunnel) {
  struct Case {
    const char* name;
    std::vector<std::string> live;
    bool apply;  // else a start-up restore
    bool leftAlone;
  };
  const std::vector<Case> cases = {
      {"a restore beside another's tunnel", {"teskvpn1"}, false, true},
      {"an apply beside another's tunnel", {"teskvpn0", "teskvpn1"}, true, true},
      {"a restore with no live tunnel", {}, false, false},
      {"an apply with its own device alone", {"teskvpn0"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    layers_.model->liveTunnels.clear();
    layers_.model->installed.clear();
    make()->apply(ipv4Plan(), kDevice);  // the other tunnel's state, journalled elsewhere
    std::filesystem::remove(folder_ / TunnelStateJournal::fileName);
    const std::set<std::string> theirs = installed();
    ASSERT_FALSE(theirs.empty());
    layers_.model->liveTunnels = c.live;
    TunnelUndoReport report;
    if (c.apply) {
      try {
        make()->apply(ipv4Plan(), kDevice);
        EXPECT_FALSE(c.leftAlone) << "applied beside another process's live tunnel";
      } catch (const TunnelNetworkError& error) {
        EXPECT_TRUE(c.leftAlone) << error.what();
        EXPECT_EQ(error.step(), TunnelNetworkStep::removal);
        EXPECT_EQ(error.errorNumber(), TunnelNetworkError::inUseElsewhere);
      }
    } else {
      EXPECT_NO_THROW(report = make()->restoreAtStartup());
      EXPECT_EQ(report.leftToTunnel, c.leftAlone ? "teskvpn1" : "");
    }
    if (c.leftAlone) {
      EXPECT_EQ(installed(), theirs);
      EXPECT_FALSE(journalExists());
    } else if (!c.apply) {
      // What carries our marks is gone (the device's own address and link state stay: they went
      // with a dead run's device).
      for (const std::string& part : installed()) {
        EXPECT_TRUE(part.rfind("route", 0) != 0 && part.rfind("filter", 0) != 0 &&
                    part.rfind("dns", 0) != 0)
            << part;
      }
    }
  }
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

}  // namespace
}  // namespace tesk::platform
