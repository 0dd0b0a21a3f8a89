// Our nftables table on the real kernel: known by its mark or an earlier release's journal, and
// another program's table of its name left as it is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LinuxTunnelNetworkNamespaceFixture.hpp"
#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"
#include "TeskPlatform/tunnel/LinuxResolverSetup.hpp"
#include "TeskPlatform/tunnel/NetlinkRouteTable.hpp"
#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"
#include "TeskPlatform/tunnel/TunPacketFlow.hpp"

namespace tesk::platform {
namespace {

using namespace std::chrono_literals;

// Another program that owns an nftables table of our table's name (its "owner" flag) keeps
// nftables from letting anyone else create or delete that table, and the table lacks our mark: a
// start fails at the leak blocking with EPERM and leaves nothing behind (ours never went in, and
// theirs is not ours to delete), so a restore has nothing to undo and leaves their table alone.
TEST_F(TunnelNetworkNamespaceTest, AnotherProgramsOwnedTableOfOurNameIsWhatTheFailuresName) {
  const std::string before = snapshot();
  // The other program: nft in interactive mode, which holds its table while its input is open.
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::execlp("ip", "ip", "netns", "exec", namespaces_->inside().c_str(), "nft", "-i", nullptr);
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  const std::string commands = "add table inet teskvpn { flags owner; }\nlist table inet teskvpn\n";
  ASSERT_EQ(::write(input[1], commands.data(), commands.size()),
            static_cast<ssize_t>(commands.size()));
  // Its listing of the table says it holds it.
  std::string listed;
  pollfd ready{output[0], POLLIN, 0};
  while (listed.find("flags owner") == std::string::npos && ::poll(&ready, 1, 5000) == 1) {
    char buffer[256];
    const ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n <= 0) break;
    listed.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(listed.find("flags owner"), std::string::npos) << listed;

  const std::string failure = inside([&]() -> std::string {
    std::string problems;
    auto flow = TunPacketFlow::open();
    try {
      network()->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
      problems += "applied; ";
    } catch (const TunnelNetworkError& error) {
      if (error.step() != TunnelNetworkStep::packetFilter || error.errorNumber() != EPERM) {
        problems += std::string("apply failed at ") + nameOf(error.step()) + " errno " +
                    std::to_string(error.errorNumber()) + "; ";
      }
    }
    flow->close();
    try {
      network()->restoreAtStartup();
    } catch (const TunnelNetworkError& error) {
      problems += std::string("restore failed at ") + nameOf(error.part()) + " errno " +
                  std::to_string(error.errorNumber()) + "; ";
    }
    if (TunnelTestNamespaces::output("nft list table inet teskvpn").find("flags owner") ==
        std::string::npos) {
      problems += "their table is gone; ";
    }
    if (!fs::exists(root_ / "state" / TunnelStateJournal::fileName)) return problems;
    return problems + "a journal left; ";
  });
  EXPECT_EQ(failure, "");
  EXPECT_NE(
      TunnelTestNamespaces::output("ip netns exec " + namespaces_->inside() + " nft list tables")
          .find("teskvpn"),
      std::string::npos);  // theirs, untouched

  // The other program ends: its table goes with it.
  ::close(input[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(output[0]);
  EXPECT_EQ(inside([&] {
              network()->restoreAtStartup();
              return std::string();
            }),
            "");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(TunnelNetworkNamespaceTest, WithoutIPv6TheRulesetHasNoIPv6PartsAndNftablesTakesIt) {
  TunnelNetworkSettings settings = plan(false);
  settings.excludedRoutes = {{"203.0.113.0", 24}};
  LeakBlockingPolicy policy = LeakBlockingPolicy::make(settings, 7);
  policy.ipv6 = false;
  const std::string script = policy.script();
  EXPECT_EQ(script.find("ip6"), std::string::npos) << script;
  EXPECT_EQ(script.find("icmpv6"), std::string::npos) << script;
  EXPECT_NE(script.find("255.255.255.255"), std::string::npos) << script;
  const fs::path file = root_ / "ruleset.nft";
  std::ofstream(file) << script;
  EXPECT_TRUE(TunnelTestNamespaces::run("ip netns exec " + namespaces_->inside() +
                                        " nft --check -f " + file.string()))
      << script;
}

// Our table carries our mark; a table of its name without it is another program's. A connect
// over one fails at the leak blocking with EPERM, and neither the failed apply's undo nor the
// start-up restore changes it (same listing, same handles). A table with our mark, as a killed
// run of ours leaves it, is the control: the apply replaces it and the restore deletes it.
TEST_F(TunnelNetworkNamespaceTest, OnlyATableWithOurMarkIsReplacedOrDeleted) {
  struct Case {
    const char* name;
    const char* commands;  // nft script that makes the table
    bool ours;
  };
  const std::string mark = LeakBlockingPolicy::tableMark;
  const std::string markedTable =
      "add table inet teskvpn { comment \"" + mark +
      "\"; }\n"
      "add chain inet teskvpn output { type filter hook output priority 0; policy drop; }\n";
  const Case cases[] = {
      {"another program's, with its chain and rule",
       "add table inet teskvpn\n"
       "add chain inet teskvpn theirs { type filter hook output priority 10; policy accept; }\n"
       "add rule inet teskvpn theirs tcp dport 22 counter accept\n",
       false},
      {"another program's, with a comment of its own",
       "add table inet teskvpn { comment \"not brenn.teskvpn leak blocking\"; }\n", false},
      {"ours, as a killed run left it (control)", markedTable.c_str(), true},
  };
  const fs::path script = root_ / "table.nft";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(script, std::ios::trunc) << c.commands;
    EXPECT_EQ(
        inside([&]() -> std::string {
          if (!TunnelTestNamespaces::run("nft -f " + script.string())) return "set-up";
          const std::string listing = "nft -a list table inet teskvpn";
          const std::string before = TunnelTestNamespaces::output(listing);
          std::string problems;
          auto flow = TunPacketFlow::open();
          try {
            network()->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
            if (!c.ours) problems += "applied over it; ";
            if (TunnelTestNamespaces::output(listing) == before) problems += "not replaced; ";
          } catch (const TunnelNetworkError& error) {
            if (c.ours || error.step() != TunnelNetworkStep::packetFilter ||
                error.errorNumber() != EPERM) {
              problems += std::string("apply failed at ") + nameOf(error.step()) + " errno " +
                          std::to_string(error.errorNumber()) + "; ";
            }
          }
          flow->close();
          if (!c.ours && TunnelTestNamespaces::output(listing) != before) {
            problems += "changed by the connect; ";
          }
          try {
            network()->restoreAtStartup();
          } catch (const TunnelNetworkError& error) {
            problems += std::string("restore failed at ") + nameOf(error.part()) + " errno " +
                        std::to_string(error.errorNumber()) + "; ";
          }
          const std::string after = TunnelTestNamespaces::output(listing);
          if (c.ours ? after.find("table inet teskvpn {") != std::string::npos : after != before) {
            problems += "after the restore: " + after + "; ";
          }
          TunnelTestNamespaces::run("nft delete table inet teskvpn 2>/dev/null");
          return problems;
        }),
        "");
  }
}

// Our table is known by the mark among its own attributes, however a listing prints them (an
// admin's `flags dormant` comes before the comment there), and found by the start-up without a
// journal. The earlier release made its table without a mark: it is ours only where a journal of
// ours names it, and only in exactly the shape that release made (its three chains, their hooks,
// priority 0 and policy drop). Any other table of our name stays as it is.
TEST_F(TunnelNetworkNamespaceTest, OurTableIsKnownByItsMarkOrByTheJournalOfTheEarlierRelease) {
  enum class Undo { stop, startUpWithJournal, startUpWithoutJournal };
  struct Case {
    const char* name;
    bool earlier;          // the earlier release's table instead of the one our apply made
    std::string commands;  // nft commands run on the table then (its name: T)
    Undo undo;
    bool removed;
  };
  const std::string dormant = "add table inet T { flags dormant; }\n";
  // What the earlier release installed: the same chains and rules, in a table without a mark,
  // and a journal of the same version that names it.
  const std::string earlier = LeakBlockingPolicy::make(plan(false), 7).script();
  // The same with a comment of another program's (a table's comment is set only as it is made).
  std::string commented = earlier;
  commented.insert(commented.find('\n') + 1, " comment \"theirs\"\n");
  const Case cases[] = {
      {"ours, flagged dormant by an admin, at the stop", false, dormant, Undo::stop, true},
      {"ours, flagged dormant, at a start-up without a journal", false, dormant,
       Undo::startUpWithoutJournal, true},
      {"ours, at a start-up without a journal", false, "", Undo::startUpWithoutJournal, true},
      {"the earlier release's, named by the journal", true, "", Undo::startUpWithJournal, true},
      {"the earlier release's, flagged dormant, named by the journal", true, dormant,
       Undo::startUpWithJournal, true},
      {"the earlier release's, without a journal", true, "", Undo::startUpWithoutJournal, false},
      {"the earlier shape with one more chain, named by the journal", true,
       "add chain inet T theirs\n", Undo::startUpWithJournal, false},
      {"the earlier shape with the forward chain accepting, named by the journal", true,
       "add chain inet T forward { type filter hook forward priority 0; policy accept; }\n",
       Undo::startUpWithJournal, false},
      {"the earlier shape with a comment of another's, named by the journal", true,
       "delete table inet T\n" + commented, Undo::startUpWithJournal, false},
  };
  std::ofstream(root_ / "earlier.nft") << earlier;
  const fs::path journal = root_ / "state" / TunnelStateJournal::fileName;
  const fs::path script = root_ / "change.nft";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string commands = c.commands;
    for (auto at = commands.find(" T"); at != std::string::npos; at = commands.find(" T", at)) {
      commands.replace(at, 2, std::string(" ") + LeakBlockingPolicy::tableName);
    }
    std::ofstream(script, std::ios::trunc) << commands;
    EXPECT_EQ(inside([&]() -> std::string {
                std::string problems;
                auto flow = TunPacketFlow::open();
                auto live = network();
                live->apply(plan(false), {flow->deviceName(), flow->interfaceIndex()});
                if (c.earlier) {
                  live->remove();
                  if (!TunnelTestNamespaces::run("nft -f " + (root_ / "earlier.nft").string())) {
                    return "set-up of the earlier table";
                  }
                  if (c.undo == Undo::startUpWithJournal) {
                    std::ofstream(journal) << R"({"version": 1, "packetFilter": true,)"
                                           << R"( "routes": [], "addresses": []})";
                  }
                }
                if (!commands.empty() && !TunnelTestNamespaces::run("nft -f " + script.string())) {
                  return "set-up";
                }
                if (c.undo == Undo::startUpWithoutJournal) fs::remove(journal);
                const std::string listing = "nft -a list table inet teskvpn";
                const std::string before = TunnelTestNamespaces::output(listing);
                // A start-up's undo follows a run that ended: its TUN device went with it (a live
                // one of ours would keep what carries our marks).
                if (c.undo != Undo::stop) flow->close();
                try {
                  if (c.undo == Undo::stop) {
                    live->remove();
                  } else {
                    network()->restoreAtStartup();
                  }
                } catch (const TunnelNetworkError& error) {
                  problems += std::string("undo failed at ") + nameOf(error.part()) + " errno " +
                              std::to_string(error.errorNumber()) + "; ";
                }
                flow->close();
                const std::string after = TunnelTestNamespaces::output(listing);
                if (c.removed && after.find("table inet teskvpn {") != std::string::npos) {
                  problems += "left in place: " + after + "; ";
                }
                if (!c.removed && after != before) problems += "changed: " + after + "; ";
                if (fs::exists(journal)) problems += "journal left; ";
                TunnelTestNamespaces::run("nft delete table inet teskvpn 2>/dev/null");
                return problems;
              }),
              "");
  }
}

// Another program may delete our table while the tunnel is up and make one of its own under the
// same name. The disconnect then finds a table of our name without our mark: it is theirs, and it
// stays exactly as they made it (same listing, same handles), while the rest of the disconnect
// goes through. Our own table, still there at the disconnect, is the control: it is deleted.
TEST_F(TunnelNetworkNamespaceTest, ATableSwappedInByAnotherProgramOutlivesTheDisconnect) {
  struct Case {
    const char* name;
    const char* theirs;  // nft script that makes their table in place of ours; none: ours stays
  };
  const std::string mark = LeakBlockingPolicy::tableMark;
  const std::string longerMark = "add table inet teskvpn { comment \"" + mark + " (theirs)\"; }\n";
  const Case cases[] = {
      {"ours, left in place (control)", nullptr},
      {"another program's, with its chain and rule",
       "add table inet teskvpn\n"
       "add chain inet teskvpn theirs { type filter hook output priority 10; policy accept; }\n"
       "add rule inet teskvpn theirs tcp dport 22 counter accept\n"},
      {"another program's, with a comment of its own",
       "add table inet teskvpn { comment \"not brenn.teskvpn leak blocking\"; }\n"},
      {"another program's, whose comment begins with our mark", longerMark.c_str()},
  };
  const fs::path script = root_ / "theirs.nft";
  const std::string listing = "nft -a list table inet teskvpn 2>/dev/null";
  auto disconnect = [&](const Case& c) -> std::string {
    auto flow = TunPacketFlow::open();
    // The real layers, with a time-out over each firewall transaction that a very busy machine
    // does not reach: what is checked is what the transaction does to the table.
    LinuxTunnelNetwork::Layers layers;
    layers.routes = std::make_unique<NetlinkRouteTable>();
    auto filter = std::make_unique<NftablesPacketFilter>();
    filter->setTransactionTimeout(std::chrono::seconds(60));
    layers.filter = std::move(filter);
    layers.resolvers = std::make_unique<LinuxResolverSetup>(resolvConf(), root_ / "state");
    auto tunnel = std::make_unique<LinuxTunnelNetwork>(root_ / "state", std::move(layers));
    tunnel->apply(plan(true), {flow->deviceName(), flow->interfaceIndex()});
    if (TunnelTestNamespaces::output(listing).find(mark) == std::string::npos) {
      return "our table did not go in";
    }
    if (c.theirs && (!TunnelTestNamespaces::run("nft delete table inet teskvpn") ||
                     !TunnelTestNamespaces::run("nft -f " + script.string()))) {
      return "their table could not be made";
    }
    const std::string before = TunnelTestNamespaces::output(listing);
    std::string problems;
    try {
      tunnel->remove();
    } catch (const TunnelNetworkError& error) {
      problems += std::string("the disconnect failed at ") + nameOf(error.part()) + " errno " +
                  std::to_string(error.errorNumber()) + "; ";
    }
    flow->close();
    const std::string after = TunnelTestNamespaces::output(listing);
    if (!c.theirs && after.find("table inet teskvpn {") != std::string::npos) {
      problems += "our table outlived the disconnect: " + after;
    }
    if (c.theirs && after != before) {
      problems += "the disconnect changed another program's table of our name; before:\n" + before +
                  "after:\n" + after;
    }
    return problems;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.theirs) std::ofstream(script, std::ios::trunc) << c.theirs;
    const std::string problems = inside([&] { return disconnect(c); });
    TunnelTestNamespaces::run("ip netns exec " + namespaces_->inside() +
                              " nft delete table inet teskvpn 2>/dev/null");
    EXPECT_EQ(problems, "");
  }
}

}  // namespace
}  // namespace tesk::platform
