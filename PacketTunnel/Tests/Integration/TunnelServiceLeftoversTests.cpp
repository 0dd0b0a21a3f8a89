// One table whose rows share the test that runs them, so it stays whole past 600 lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TeskPlatform/tunnel/NetworkStateLock.hpp"
#include "TeskSupport/DurableFile.hpp"
#include "TeskSupport/Json.hpp"
#include "Testing/OVFixtureScript.hpp"
#include "TunnelServiceProcessFixture.hpp"

namespace tesk::testing {
namespace {

// What an earlier run, or an undo that failed, left behind is undone by the service itself, and
// what another program holds is left to it: no service restart is needed, and the first start
// after the cause is gone connects. Each row leaves state behind (checking what it must on the
// way), then removes the cause; the start after it must connect at once, and its stop leave the
// namespace as it was before any tunnel. Each row is a test of its own, in a fresh namespace
// and service: the whole table in one test outlasted a test's time limit on a busy machine.
constexpr int kLeftoverRows = 47;

class TunnelServiceLeftovers : public TunnelServiceProcess,
                               public ::testing::WithParamInterface<int> {};

TEST_P(TunnelServiceLeftovers, AreHealedAndTheNextStartConnects) {
  std::string id = saveConfiguration();  // saved again where a row clears the state folder
  const auto state = folder_ / "state";
  const auto journal = state / "tunnel-network.json";
  const auto backup = state / "resolv.conf.backup";
  int attempts = 0;
  auto nextAttempt = [&] {
    char text[40];
    std::snprintf(text, sizeof text, "0A0B0C0D-0000-4000-8000-0000000004%02d", ++attempts);
    return std::string(text);
  };
  auto connectTunnel = [&] {
    testing::runAsync(io_, connection_->start(id, options(nextAttempt())));
    ASSERT_EQ(waitForStatus(id, connected), connected)
        << lastError(id).value_or(PlatformError("none", 0));
  };
  auto killedWhileConnected = [&] {
    connectTunnel();
    ASSERT_EQ(stopService(SIGKILL), 128 + SIGKILL);
    ASSERT_NE(networkDump(), baseline_);
  };
  // A start that ends, within `patience`, with `code` as its attempt's last error.
  auto startFailsWith = [&](std::int64_t code, std::chrono::seconds patience) {
    const std::string attempt = nextAttempt();
    testing::runAsync(io_, connection_->start(id, options(attempt)));
    ASSERT_EQ(waitForStatus(id, disconnected, patience), disconnected);
    const auto error = lastError(id);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), code) << *error;
    EXPECT_EQ(error->attemptID(), attempt);
  };
  // Killed while connected, and the journal then replaced by `text`: the service undoes what
  // carries its marks without it.
  auto journalLost = [&](const char* text) {
    killedWhileConnected();
    std::ofstream(journal, std::ios::trunc) << text;
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), baseline_);
    EXPECT_FALSE(std::filesystem::exists(backup));
  };
  // A program that holds an owner-flagged table named like ours while it runs.
  FILE* holder = nullptr;
  // The service runs its firewall helper through a stand-in that a row can hold.
  FirewallHelperHold helpers(folder_);
  firewallHelper_ = helpers.executable();
  ASSERT_EQ(stopService(SIGTERM), 0);
  startService();
  auto tableListed = [&] {
    return testing::runShell("ip netns exec " + clientNetns_ + " nft list tables")
               .find("teskvpn") != std::string::npos;
  };

  // Another program's table of our name without our mark (no owner flag), made while the
  // service runs or before it starts: start-up leaves it alone, and a start fails with that
  // cause's code and leaves it as it was (same listing, same handles).
  const std::string nft = "ip netns exec " + clientNetns_ + " nft ";
  const std::string theirListing = nft + "-a list table inet teskvpn";
  std::ofstream(folder_ / "theirs.nft")
      << "add table inet teskvpn\n"
         "add chain inet teskvpn theirs { type filter hook output priority 10; policy accept; }\n"
         "add rule inet teskvpn theirs tcp dport 22 counter accept\n";
  auto theirTableRefusesTheStart = [&](bool beforeServiceStart) {
    if (beforeServiceStart) {
      ASSERT_EQ(stopService(SIGTERM), 0);
    }
    ASSERT_EQ(shell(nft + "-f " + (folder_ / "theirs.nft").string()), 0);
    const std::string listing = testing::runShell(theirListing);
    ASSERT_NE(listing.find("chain theirs"), std::string::npos) << listing;
    const std::string before = networkDump();
    if (beforeServiceStart) startService();
    EXPECT_EQ(testing::runShell(theirListing), listing);
    startFailsWith(5102, 30s);
    EXPECT_EQ(testing::runShell(theirListing), listing);
    EXPECT_EQ(networkDump(), before);
  };
  auto theyDeleteTheirTable = [&] { ASSERT_EQ(shell(nft + "delete table inet teskvpn"), 0); };

  // One process at a time owns the state folder. While a tunnel is connected, `other` (a second
  // process on the same folder) must end with status 75 (a live service holds the folder),
  // saying `why`, and leave the live tunnel as it was: the same network byte for byte, the
  // journal, its status, its traffic. Then the tunnel stops cleanly.
  const std::string restoreLog = (folder_ / "restore.log").string();
  auto restoreFor = [&](const std::filesystem::path& folder) {
    return underUnitCapabilities(
        "teskvpn-tunnel-restore.service",
        {"ip", "netns", "exec", clientNetns_, TESK_SERVICE_BINARY, "restore", "--state",
         folder.string(), "--resolv-conf", (folder_ / "resolv.conf").string()});
  };
  const std::vector<std::string> restoreCommand = restoreFor(state);
  // The same in network namespace `netns`.
  auto restoreIn = [&](const std::string& netns, const std::filesystem::path& folder) {
    auto command = restoreFor(folder);
    command.at(3) = netns;
    return command;
  };
  // A second service on a state folder and socket of its own, under the unit's capabilities.
  const auto otherState = folder_ / "other-state";
  const std::vector<std::string> otherServiceCommand = underUnitCapabilities(
      "teskvpn-tunnel.service",
      testing::tunnelServiceCommand({clientNetns_, TESK_SERVICE_BINARY,
                                     (folder_ / "other.sock").string(), otherState.string(), "4242",
                                     sysfs_.root(), (folder_ / "resolv.conf").string()}));
  auto liveTunnelIsLeftAlone = [&](const std::vector<std::string>& other, const std::string& log,
                                   const char* why) {
    connectTunnel();
    const std::string connectedDump = networkDump();
    ASSERT_NE(connectedDump, baseline_);  // the dump shows the tunnel: it would see it undone
    const std::string journalText = readText(journal);
    ASSERT_FALSE(journalText.empty());
    const pid_t pid = testing::spawnProcess(other, log);
    EXPECT_EQ(testing::exitStatusWithin(pid, 30s), std::optional<int>(75)) << readText(log);
    EXPECT_NE(readText(log).find(why), std::string::npos) << readText(log);
    EXPECT_EQ(networkDump(), connectedDump);
    EXPECT_EQ(readText(journal), journalText);
    // The live service still answers at its socket path, and its tunnel still carries traffic.
    auto fresh = testing::connectWhenUp(io_, socket(), 30s);
    ASSERT_TRUE(fresh) << "the live service's socket is gone";
    EXPECT_EQ(testing::runAsync(io_, fresh->status(id)), connected);
    EXPECT_EQ(status(id), connected);
    EXPECT_TRUE(inNamespace(clientNetns_, [] { return ping("10.213.1.1"); }));
    testing::runAsync(io_, connection_->stop(id));
    EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
    EXPECT_FALSE(lastError(id)) << *lastError(id);
    EXPECT_EQ(networkDump(), baseline_);
  };
  // Killed while connected, and then the journal deleted (an admin clearing the state folder):
  // the start-up undoes what carries our marks, and puts resolv.conf back as it was, whatever it
  // was (`prepare` makes it so first, `restore` makes it the test's own file again).
  const auto resolvConf = folder_ / "resolv.conf";
  auto journalDeleted = [&](const std::function<void()>& prepare) {
    prepare();
    const std::string before = networkDump();
    killedWhileConnected();
    ASSERT_TRUE(std::filesystem::remove(journal));
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), before);
    for (const char* name : {"resolv.conf.backup", "resolv.conf.original.json"}) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(state / name))) << name;
    }
  };
  // Killed while connected, and then the whole state folder removed (an admin's clean-up of the
  // unit's state): what stood before our resolv.conf is still known, from our file's own lines.
  auto stateFolderRemoved = [&](const std::function<void()>& prepare) {
    prepare();
    const std::string before = networkDump();
    killedWhileConnected();
    ASSERT_GT(std::filesystem::remove_all(state), 0u);
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), before);
    id = saveConfiguration();
  };
  // Killed while connected, and the journal then rewritten by `edit`, well-typed: whatever it
  // names, the restore leaves nothing of ours and nothing of anyone else's changed.
  auto journalEdited = [&](const std::function<void(Json::Value&)>& edit) {
    killedWhileConnected();
    Json::Value written = JsonReader().parseObject(readText(journal)).raw();
    edit(written);
    std::ofstream(journal, std::ios::trunc) << JsonWriter::write(written);
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), baseline_);
    EXPECT_FALSE(std::filesystem::exists(journal));
  };
  // Killed while connected, and the journal then made to name another program's route or
  // device (`edit`): the restore removes only what is ours, leaves the network as `before`, and
  // logs each thing it removed.
  auto theirsNamedByTheJournal = [&](const std::string& before,
                                     const std::function<void(Json::Value&)>& edit) {
    killedWhileConnected();
    Json::Value written = JsonReader().parseObject(readText(journal)).raw();
    edit(written);
    std::ofstream(journal, std::ios::trunc) << JsonWriter::write(written);
    std::filesystem::remove(serviceLog());
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), before);
    EXPECT_FALSE(std::filesystem::exists(journal));
    const std::string log = readText(serviceLog());
    EXPECT_NE(log.find("removed the leak-blocking table"), std::string::npos) << log;
    EXPECT_NE(log.find("removed route 198.18.0.1/32"), std::string::npos) << log;
  };
  auto ownResolvConf = [&] {
    std::filesystem::remove(resolvConf);
    std::ofstream(resolvConf) << originalResolv_;
    ASSERT_EQ(::chmod(resolvConf.c_str(), 0644), 0);
  };
  // Killed while connected, and one field of the journal then of the wrong kind: it is set aside
  // and what carries our marks undone without it.
  auto journalSpoiled = [&](const std::function<void(Json::Value&)>& spoil) {
    killedWhileConnected();
    Json::Value written = JsonReader().parseObject(readText(journal)).raw();
    spoil(written);
    std::ofstream(journal, std::ios::trunc) << JsonWriter::write(written);
    const auto aside = state / "tunnel-network.json.unreadable";
    std::filesystem::remove(aside);  // an earlier row's
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), baseline_);
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_TRUE(std::filesystem::exists(aside));
  };

  // The lock of the namespace's network state made unusable (a folder where its file belongs):
  // serve and restore end at once with the status the units do not restart, say why, and change
  // nothing.
  auto lockCannotBeTaken = [&] {
    ASSERT_EQ(stopService(SIGTERM), 0);
    const std::string before = networkDump();
    std::filesystem::remove_all(lockFile_);
    std::filesystem::create_directories(lockFile_);
    std::filesystem::remove(socket());  // the stopped service's
    const auto log = folder_ / "unusable-lock.log";
    for (const auto& command : {serviceCommand(), restoreCommand}) {
      const pid_t pid = testing::spawnProcess(command, log.string());
      EXPECT_EQ(testing::exitStatusWithin(pid, 30s),
                std::optional<int>(platform::NetworkStateLock::unavailableStatus))
          << readText(log);
    }
    EXPECT_NE(readText(log).find("The lock of the network state cannot be taken"),
              std::string::npos)
        << readText(log);
    EXPECT_NE(readText(log).find(lockFile_.string()), std::string::npos) << readText(log);
    EXPECT_EQ(networkDump(), before);
    EXPECT_FALSE(std::filesystem::exists(socket()));
    // systemd restarts the service on any failure but this status (and the live service's), so
    // an unusable lock is not retried ten times a second for good.
    std::istringstream unit(
        readText(std::filesystem::path(TESK_SYSTEMD_UNITS) / "teskvpn-tunnel.service"));
    std::string line, prevented;
    while (std::getline(unit, line)) {
      if (line.rfind("RestartPreventExitStatus=", 0) == 0) prevented += line.substr(25) + " ";
    }
    EXPECT_NE((" " + prevented)
                  .find(" " + std::to_string(platform::NetworkStateLock::unavailableStatus) + " "),
              std::string::npos)
        << prevented;
  };

  // What stood at resolv.conf before the run that is killed: a file of another owner and mode, a
  // link, or nothing.
  const std::function<void()> resolvConfAGroupFile = [&] {
    ASSERT_EQ(::chmod(resolvConf.c_str(), 0664), 0);
    ASSERT_EQ(::chown(resolvConf.c_str(), 0, 4242), 0);
  };
  const std::function<void()> resolvConfALink = [&] {
    std::ofstream(folder_ / "stub-resolv.conf") << originalResolv_;
    std::filesystem::remove(resolvConf);
    std::filesystem::create_symlink("stub-resolv.conf", resolvConf);
  };
  const std::function<void()> resolvConfGone = [&] { std::filesystem::remove(resolvConf); };

  // Killed while connected, and our resolv.conf then edited by an admin's hand (`edit` of what
  // we wrote), with the journal kept or the whole state folder removed: the start-up restore puts
  // the member's file back as it was and keeps the edited file whole in the state folder.
  const auto editedCopy = state / "resolv.conf.edited";
  auto resolvConfEdited = [&](const std::function<std::string(std::string)>& edit,
                              bool folderRemoved) {
    killedWhileConnected();
    const std::string edited = edit(readText(resolvConf));
    ASSERT_NE(edited, readText(resolvConf));
    std::ofstream(resolvConf, std::ios::trunc) << edited;
    if (folderRemoved) {
      ASSERT_GT(std::filesystem::remove_all(state), 0u);
    } else {
      ASSERT_TRUE(std::filesystem::exists(backup));
    }
    startServiceAndAwaitItsRestore();
    EXPECT_EQ(networkDump(), baseline_);
    EXPECT_EQ(readText(editedCopy), edited);
    EXPECT_FALSE(std::filesystem::exists(backup));
    if (folderRemoved) id = saveConfiguration();
  };
  const auto appendLine = [](std::string ours) { return ours + "nameserver 192.0.2.99\n"; };
  // The journal's copies set aside as unreadable, every name taken, with modification times
  // `base` + the rank that `rankOf` gives each name's number.
  auto journalCopyName = [&](int n) {
    return state /
           ("tunnel-network.json.unreadable" + (n > 1 ? "." + std::to_string(n) : std::string()));
  };
  auto everyCopyNameTaken = [&](std::filesystem::file_time_type base,
                                const std::function<int(int)>& rankOf) {
    for (int n = 1; n <= maxFilesAside; ++n) {
      std::ofstream(journalCopyName(n)) << "an earlier journal " << n;
      std::filesystem::last_write_time(journalCopyName(n), base + std::chrono::seconds(rankOf(n)));
    }
  };
  // Killed while connected and the journal then damaged (`text`): the start-up restore must set
  // it aside and undo by marks, and say so as it ends.
  auto damagedJournalIsSetAside = [&](const std::string& text) {
    killedWhileConnected();
    std::ofstream(journal, std::ios::trunc) << text;
    std::ofstream(serviceLog(), std::ios::app).flush();
    const auto from = std::filesystem::file_size(serviceLog());
    startService({}, serviceLog().string());
    ASSERT_TRUE(testing::waitForTextWhileRunning(service_, serviceLog(), from,
                                                 "Start-up restore ended", 60s))
        << readText(serviceLog()).substr(from);
    EXPECT_NE(readText(serviceLog()).find("nothing of an earlier run is left", from),
              std::string::npos)
        << readText(serviceLog()).substr(from);
    EXPECT_EQ(networkDump(), baseline_);
  };

  // Another program's firewall change while a tunnel is connected (a reload whose ruleset begins
  // with `flush ruleset`, `ruleset` what it loads): the service, under the unit's own
  // capabilities, with the real firewall helper, its output in the service log.
  auto reloadWhileConnected = [&](const std::string& ruleset) {
    ASSERT_EQ(stopService(SIGTERM), 0);
    firewallHelper_.clear();
    startService(underUnitCapabilities("teskvpn-tunnel.service", serviceCommand()),
                 serviceLog().string());
    connectTunnel();
    std::ofstream(folder_ / "reload.nft") << ruleset;
    ASSERT_EQ(shell(nft + "-f " + (folder_ / "reload.nft").string()), 0);
  };
  // The flush took the leak probe too: back in place, it counts what passes the tunnel's table.
  auto leakProbeBack = [&] {
    ASSERT_EQ(shell(nft + "-f " + (folder_ / "leakprobe.nft").string()), 0);
  };
  // A datagram bound to the physical link, sent from the client namespace: 0 when the link took
  // it, else the errno (EPERM: a firewall dropped it on its way out).
  auto sendBoundToTheLink = [&] {
    const std::string link = fixtureName_ + "-vc";
    return inNamespace(clientNetns_, [&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return errno;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      ::inet_pton(AF_INET, "198.18.0.1", &to.sin_addr);
      int error = 0;
      if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link.c_str(),
                       static_cast<socklen_t>(link.size())) != 0 ||
          ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 1) {
        error = errno;
      }
      ::close(fd);
      return error;
    });
  };

  struct Row {
    const char* name;
    std::function<void()> leave;
    std::function<void()> heal;
  };
  const std::vector<Row> rows = {
      {"a stop whose cleanup failed",
       [&] {
         connectTunnel();
         // The member's file cannot be put back: the stop's cleanup fails.
         std::ofstream(backup, std::ios::trunc) << "nameserver 203.0.113.66\n";
         testing::runAsync(io_, connection_->stop(id));
         ASSERT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
         const auto error = lastError(id);
         ASSERT_TRUE(error);
         EXPECT_EQ(error->domain(), "TeskVPNMacPacketTunnel.OVFailure") << *error;
         // A start while that cleanup still fails is refused for what is left, not for the stop.
         startFailsWith(5103, 30s);
       },
       [&] { std::ofstream(backup, std::ios::trunc) << originalResolv_; }},
      {"another program's owner-flagged table, let go",
       [&] {
         holder =
             ::popen(("ip netns exec " + clientNetns_ + " nft -i >/dev/null 2>&1").c_str(), "w");
         ASSERT_TRUE(holder);
         std::fputs("add table inet teskvpn { flags owner; }\n", holder);
         std::fflush(holder);
         const auto until = std::chrono::steady_clock::now() + 5s;
         while (!tableListed() && std::chrono::steady_clock::now() < until) {
           std::this_thread::sleep_for(20ms);
         }
         ASSERT_TRUE(tableListed()) << "the other program's table did not appear";
         startFailsWith(5102, 30s);
         EXPECT_TRUE(tableListed());  // theirs, untouched
       },
       [&] {
         ::pclose(std::exchange(holder, nullptr));
         const auto until = std::chrono::steady_clock::now() + 5s;
         while (tableListed() && std::chrono::steady_clock::now() < until) {
           std::this_thread::sleep_for(20ms);
         }
         ASSERT_FALSE(tableListed()) << "the other program's table stayed after it ended";
       }},
      {"an unreadable journal after a kill while connected",
       [&] { journalLost("{\"version\": 1, \"routes\": ["); },
       {}},
      {"a journal of a newer version after a kill while connected",
       [&] { journalLost("{\"version\": 2, \"future\": true}"); },
       {}},
      {"a resolv.conf over the read bound after a kill while connected",
       [&] {
         killedWhileConnected();
         // Another program's file, far larger than any resolver file: it stays as it is, and
         // the restore goes through all the same.
         const std::string large(2 * 1024 * 1024, '#');
         std::ofstream(folder_ / "resolv.conf", std::ios::trunc) << large;
         startServiceAndAwaitItsRestore();
         EXPECT_FALSE(std::filesystem::exists(journal));
         EXPECT_FALSE(std::filesystem::exists(backup));
         EXPECT_EQ(readText(folder_ / "resolv.conf"), large);
       },
       // That program puts the member's file back.
       [&] { std::ofstream(folder_ / "resolv.conf", std::ios::trunc) << originalResolv_; }},
      {"a firewall helper that hangs on the install and on its undo, then works again",
       [&] {
         ASSERT_TRUE(helpers.hold());
         const std::size_t before = helpers.started();
         // The cause (the leak blocking's step), though its undo failed too.
         startFailsWith(5008, 60s);
         EXPECT_GE(helpers.started() - before, 2u);  // the install's helper and the undo's
       },
       [&] { ASSERT_TRUE(helpers.letGo()); }},
      {"another program's table without our mark, made while the service runs",
       [&] { theirTableRefusesTheStart(false); }, theyDeleteTheirTable},
      {"another program's table without our mark, made before the service starts",
       [&] { theirTableRefusesTheStart(true); }, theyDeleteTheirTable},
      {"the ruleset flushed while a tunnel is connected",
       [&] {
         // The table goes with every other one, and nothing used to bring it back: traffic
         // bound to the physical link left outside the tunnel for the rest of it, unlogged.
         std::ofstream(serviceLog(), std::ios::app).flush();
         const auto from = std::filesystem::file_size(serviceLog());
         reloadWhileConnected("flush ruleset\n");
         const std::string putBack = "removed while the tunnel is up";
         // Logged once the table is back in place: that line is the event waited for. The bound
         // only keeps a lost event from hanging the test on a busy machine.
         EXPECT_TRUE(testing::waitForTextWhileRunning(service_, serviceLog(), from, putBack, 30s))
             << readText(serviceLog()).substr(from);
         EXPECT_TRUE(tableListed());
         leakProbeBack();
         EXPECT_EQ(sendBoundToTheLink(), EPERM);
         EXPECT_EQ(leakCounter(), "0");
         EXPECT_EQ(status(id), connected);
         EXPECT_TRUE(inNamespace(clientNetns_, [] { return ping("10.213.1.1"); }));
         const std::string written = readText(serviceLog()).substr(from);
         std::size_t lines = 0;
         for (auto at = written.find(putBack); at != std::string::npos;
              at = written.find(putBack, at + 1)) {
           ++lines;
         }
         EXPECT_EQ(lines, 1u) << written;
         testing::runAsync(io_, connection_->stop(id));
         EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
         EXPECT_FALSE(lastError(id)) << *lastError(id);
         EXPECT_EQ(networkDump(), baseline_);
       },
       {}},
      {"another program's table of our name loaded over ours while a tunnel is connected",
       [&] {
         // Ours cannot be put back beside theirs, which stays as they made it: the tunnel ends
         // with that cause's code rather than run without its leak blocking.
         std::ostringstream reload;
         reload << "flush ruleset\n" << readText(folder_ / "theirs.nft");
         reloadWhileConnected(reload.str());
         const std::string listing = testing::runShell(theirListing);
         ASSERT_NE(listing.find("chain theirs"), std::string::npos) << listing;
         ASSERT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
         const auto error = lastError(id);
         ASSERT_TRUE(error);
         EXPECT_EQ(error->code(), 5102) << *error;
         EXPECT_EQ(error->attemptID(), "0A0B0C0D-0000-4000-8000-000000000401");
         EXPECT_EQ(testing::runShell(theirListing), listing);
         leakProbeBack();
         EXPECT_EQ(sendBoundToTheLink(), 0);  // the tunnel is over: the link is the member's again
       },
       theyDeleteTheirTable},
      {"a restore run while a tunnel is connected",
       [&] {
         // It used to exit 0 after removing the live tunnel's routes, address, table,
         // resolv.conf and journal, while the service went on answering "connected".
         liveTunnelIsLeftAlone(restoreCommand, restoreLog, "nothing is undone while it runs");
         // The control: the same command, once no service holds the folder, undoes what a
         // killed service left.
         killedWhileConnected();
         EXPECT_EQ(
             testing::exitStatusWithin(testing::spawnProcess(restoreCommand, restoreLog), 30s),
             std::optional<int>(0))
             << readText(restoreLog);
         EXPECT_EQ(networkDump(), baseline_);
         startService();
       },
       {}},
      {"a second service started on the same state folder while a tunnel is connected",
       [&] {
         // It used to take over the socket path and undo the live tunnel at its start-up
         // restore, then serve on beside the first.
         liveTunnelIsLeftAlone(serviceCommand(), (folder_ / "second.log").string(),
                               "already serves");
       },
       {}},
      {"the journal deleted after a kill while connected, resolv.conf a file of 0664 root:4242",
       [&] { journalDeleted(resolvConfAGroupFile); }, ownResolvConf},
      {"the journal deleted after a kill while connected, resolv.conf a link",
       [&] { journalDeleted(resolvConfALink); }, ownResolvConf},
      {"the journal deleted after a kill while connected, resolv.conf missing",
       [&] { journalDeleted(resolvConfGone); }, ownResolvConf},
      {"a journal whose packetFilter is a text after a kill while connected",
       [&] { journalSpoiled([](Json::Value& written) { written["packetFilter"] = "yes"; }); },
       {}},
      {"a journal whose device is a list after a kill while connected",
       [&] {
         journalSpoiled(
             [](Json::Value& written) { written["device"] = Json::Value(Json::arrayValue); });
       },
       {}},
      {"a journal with a route's prefix a text after a kill while connected",
       [&] { journalSpoiled([](Json::Value& written) { written["routes"][0]["prefix"] = "x"; }); },
       {}},
      {"our table flagged dormant by an admin while connected",
       [&] {
         connectTunnel();
         ASSERT_EQ(shell(nft + "add table inet teskvpn '{ flags dormant; }'"), 0);
         testing::runAsync(io_, connection_->stop(id));
         ASSERT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
         EXPECT_FALSE(lastError(id)) << *lastError(id);
         EXPECT_EQ(networkDump(), baseline_);
       },
       {}},
      {"the previous release's journal and table after a kill while connected",
       [&] {
         killedWhileConnected();
         // That release made the same table without the mark, and kept no record of the
         // original resolv.conf beside the backup; its journal is of the same version.
         std::istringstream listing(testing::runShell(nft + "list table inet teskvpn"));
         std::string line, unmarked;
         while (std::getline(listing, line)) {
           if (line.find("comment \"brenn.teskvpn leak blocking\"") == std::string::npos) {
             unmarked += line + "\n";
           }
         }
         std::ofstream(folder_ / "earlier.nft") << unmarked;
         ASSERT_EQ(shell(nft + "delete table inet teskvpn"), 0);
         ASSERT_EQ(shell(nft + "-f " + (folder_ / "earlier.nft").string()), 0) << unmarked;
         std::filesystem::remove(state / "resolv.conf.original.json");
         startServiceAndAwaitItsRestore();
         EXPECT_EQ(networkDump(), baseline_);
         EXPECT_FALSE(std::filesystem::exists(journal));
       },
       {}},
      {"the lock file deleted while a tunnel is connected, then a restore",
       [&] {
         // A restore then took a new lock file and undid the live tunnel, and so did every later
         // one: the live TUN device refuses it, whatever became of the file.
         ASSERT_TRUE(std::filesystem::remove(lockFile_));
         liveTunnelIsLeftAlone(restoreCommand, restoreLog, "nothing is undone while it runs");
       },
       {}},
      {"the lock file deleted while a tunnel is connected, then a second service",
       [&] {
         ASSERT_TRUE(std::filesystem::remove(lockFile_));
         liveTunnelIsLeftAlone(otherServiceCommand, (folder_ / "second.log").string(),
                               "already serves");
         EXPECT_FALSE(std::filesystem::exists(folder_ / "other.sock"));
       },
       {}},
      {"a journal naming another program's proto static route after a kill while connected",
       [&] {
         // The default route as systemd-networkd makes it: "static", as the earlier release's
         // routes were, but on no device of ours.
         const std::string add = "ip -n " + clientNetns_ +
                                 " route add default via 198.18.0.1 dev " + fixtureName_ +
                                 "-vc proto static";
         ASSERT_EQ(shell(add), 0);
         const std::string before = networkDump();
         const std::string index =
             testing::runShell("ip netns exec " + clientNetns_ + " cat /sys/class/net/" +
                               fixtureName_ + "-vc/ifindex");
         theirsNamedByTheJournal(before, [&](Json::Value& written) {
           Json::Value route(Json::objectValue);
           route["address"] = "0.0.0.0";
           route["prefix"] = 0;
           route["kind"] = "unicast";
           route["gateway"] = "198.18.0.1";
           route["index"] = std::stoi(index);
           written["routes"].append(route);
         });
         EXPECT_EQ(readText(serviceLog()).find("removed route 0.0.0.0/0"), std::string::npos);
       },
       [&] { ASSERT_EQ(shell("ip -n " + clientNetns_ + " route del default proto static"), 0); }},
      {"a journal naming another program's TUN device after a kill while connected",
       [&] {
         ASSERT_EQ(shell("ip -n " + clientNetns_ + " tuntap add dev tun7 mode tun && ip -n " +
                         clientNetns_ + " addr add 10.99.0.1/24 dev tun7"),
                   0);
         const std::string before = networkDump();
         const std::string index = testing::runShell("ip netns exec " + clientNetns_ +
                                                     " cat /sys/class/net/tun7/ifindex");
         theirsNamedByTheJournal(before, [&](Json::Value& written) {
           written["device"]["name"] = "tun7";
           written["device"]["index"] = std::stoi(index);
           Json::Value address(Json::objectValue);
           address["address"] = "10.99.0.1";
           address["prefix"] = 24;
           written["addresses"].append(address);
         });
         EXPECT_EQ(readText(serviceLog()).find("removed address 10.99.0.1"), std::string::npos);
       },
       [&] { ASSERT_EQ(shell("ip -n " + clientNetns_ + " link del tun7"), 0); }},
      {"a restore with another state folder while a tunnel is connected",
       [&] {
         liveTunnelIsLeftAlone(restoreFor(otherState), restoreLog,
                               "nothing is undone while it runs");
       },
       {}},
      {"a second service with another state folder while a tunnel is connected",
       [&] {
         liveTunnelIsLeftAlone(otherServiceCommand, (folder_ / "second.log").string(),
                               "already serves");
         EXPECT_FALSE(std::filesystem::exists(folder_ / "other.sock"));
       },
       {}},
      {"the state folder removed after a kill while connected, resolv.conf a file of 0664 "
       "root:4242",
       [&] { stateFolderRemoved(resolvConfAGroupFile); }, ownResolvConf},
      {"the state folder removed after a kill while connected, resolv.conf a link",
       [&] { stateFolderRemoved(resolvConfALink); }, ownResolvConf},
      {"the state folder removed after a kill while connected, resolv.conf missing",
       [&] { stateFolderRemoved(resolvConfGone); }, ownResolvConf},
      {"the journal a failed undo wrote, read back by the next start",
       [&] {
         // Killed while connected and the journal lost: the start-up undoes by marks, and the
         // leak-blocking table's undo fails (its helper hangs): the journal that undo writes
         // must be one the next start reads, not one it sets aside.
         killedWhileConnected();
         ASSERT_TRUE(std::filesystem::remove(journal));
         ASSERT_TRUE(helpers.hold());
         std::ofstream(serviceLog(), std::ios::app).flush();
         const auto from = std::filesystem::file_size(serviceLog());
         startService({}, serviceLog().string());
         ASSERT_TRUE(testing::waitForTextWhileRunning(service_, serviceLog(), from,
                                                      "Start-up restore failed", 60s))
             << readText(serviceLog()).substr(from);
         ASSERT_TRUE(std::filesystem::exists(journal));
         ASSERT_TRUE(helpers.letGo());
       },
       [&] {
         // The start (the row's last step) retries the restore from that journal.
         connectTunnel();
         for (const auto& entry : std::filesystem::directory_iterator(state)) {
           EXPECT_EQ(entry.path().filename().string().find(".unreadable"), std::string::npos)
               << entry.path();
         }
         testing::runAsync(io_, connection_->stop(id));
         ASSERT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
       }},
      {"a journal naming another interface's index and address after a kill while connected",
       [&] {
         const std::string veth = fixtureName_ + "-vc";
         const int index = std::stoi(testing::runShell("ip netns exec " + clientNetns_ +
                                                       " cat /sys/class/net/" + veth + "/ifindex"));
         journalEdited([&](Json::Value& written) {
           written["device"]["index"] = index;
           Json::Value address(Json::objectValue);
           address["address"] = "198.18.0.2";
           address["prefix"] = 30;
           written["addresses"].append(address);
         });
       },
       {}},
      {"a journal with a route's prefix out of range after a kill while connected",
       [&] { journalSpoiled([](Json::Value& written) { written["routes"][0]["prefix"] = 999; }); },
       {}},
      {"a journal with a route of an unknown kind after a kill while connected",
       [&] {
         journalSpoiled([](Json::Value& written) { written["routes"][0]["kind"] = "bogus"; });
       },
       {}},
      {"a journal naming no routes and no DNS settings after a kill while connected",
       [&] {
         journalEdited([](Json::Value& written) {
           written["routes"] = Json::Value(Json::arrayValue);
           written["resolvers"] = Json::Value();
         });
       },
       {}},
      {"a lock that cannot be taken", lockCannotBeTaken,
       [&] {
         std::filesystem::remove_all(lockFile_);
         startService();
       }},
      {"a line appended to our resolv.conf after a kill while connected, the journal kept",
       [&] { resolvConfEdited(appendLine, false); },
       {}},
      {"a line appended to our resolv.conf after a kill while connected, the state folder removed",
       [&] { resolvConfEdited(appendLine, true); },
       {}},
      {"our resolv.conf's header kept and the rest rewritten after a kill while connected",
       [&] {
         resolvConfEdited(
             [](std::string ours) {
               return ours.substr(0, ours.find('\n') + 1) + "nameserver 192.0.2.99\nsearch lan\n";
             },
             false);
       },
       {}},
      {"one base64 line of our resolv.conf's record damaged after a kill while connected",
       [&] {
         resolvConfEdited(
             [](std::string ours) {
               const auto at = ours.find("# teskvpn-previous-bytes: ") + 26;
               ours[at] = ours[at] == 'A' ? 'B' : 'A';
               return ours;
             },
             false);
       },
       {}},
      {"a line appended to our resolv.conf, then a clean stop",
       [&] {
         connectTunnel();
         const std::string edited = appendLine(readText(resolvConf));
         std::ofstream(resolvConf, std::ios::trunc) << edited;
         testing::runAsync(io_, connection_->stop(id));
         ASSERT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
         EXPECT_FALSE(lastError(id)) << *lastError(id);
         EXPECT_EQ(networkDump(), baseline_);
         EXPECT_EQ(readText(editedCopy), edited);
       },
       {}},
      {"a resolv.conf of 300 KiB, the state folder removed after a kill while connected",
       [&] {
         // Too large for our file to keep a copy of: only the state folder had it, and the log
         // says so when it cannot come back.
         std::ofstream(resolvConf, std::ios::trunc) << std::string(300 * 1024, '#') << "\n";
         killedWhileConnected();
         const std::string ours = readText(resolvConf);
         ASSERT_GT(std::filesystem::remove_all(state), 0u);
         std::ofstream(serviceLog(), std::ios::app).flush();
         const auto from = std::filesystem::file_size(serviceLog());
         startServiceAndAwaitItsRestore();
         const std::string log = readText(serviceLog()).substr(from);
         EXPECT_EQ(log.find("do not match their hash"), std::string::npos) << log;
         EXPECT_NE(log.find("larger than ours keeps a copy of"), std::string::npos) << log;
         EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(resolvConf)));
         EXPECT_EQ(readText(state / "resolv.conf.unrecorded"), ours);
         id = saveConfiguration();
       },
       ownResolvConf},
      {"a folder among the journal's set-aside names, every name taken",
       [&] {
         // The folder is the copy set aside longest ago; it cannot be replaced, so the next
         // oldest copy gives way.
         everyCopyNameTaken(std::filesystem::file_time_type::clock::now() - std::chrono::hours(1),
                            [](int n) { return n == 4   ? 0
                                               : n == 6 ? 1
                                                        : n + 1; });
         std::filesystem::remove(journalCopyName(4));
         std::filesystem::create_directory(journalCopyName(4));
         std::filesystem::last_write_time(
             journalCopyName(4),
             std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
         damagedJournalIsSetAside("{\"version\": 1, \"routes\": [");
         EXPECT_EQ(readText(journalCopyName(6)), "{\"version\": 1, \"routes\": [");
         EXPECT_TRUE(std::filesystem::is_directory(journalCopyName(4)));
       },
       {}},
      {"the clock stepped back below the journal's set-aside copies, every name taken",
       [&] {
         // Every copy an hour ahead of the clock: each new copy must still count as the newest.
         everyCopyNameTaken(std::filesystem::file_time_type::clock::now() + std::chrono::hours(1),
                            [](int n) { return n == 5   ? 0
                                               : n == 8 ? 1
                                                        : n + 1; });
         damagedJournalIsSetAside("{\"version\": 1, \"first\": [");
         ASSERT_EQ(readText(journalCopyName(5)), "{\"version\": 1, \"first\": [");
         damagedJournalIsSetAside("{\"version\": 1, \"second\": [");
         EXPECT_EQ(readText(journalCopyName(8)), "{\"version\": 1, \"second\": [");
         EXPECT_EQ(readText(journalCopyName(5)), "{\"version\": 1, \"first\": [");
       },
       {}},
      {"a restore in another network namespace on the same state folder while a tunnel is "
       "connected",
       [&] {
         // resolv.conf is shared by namespaces unless /etc/netns/NAME/resolv.conf exists, and
         // so is the default state folder: such a restore used to put the member's file back
         // under the live tunnel and erase its journal. The namespace, and the lock file its
         // restore makes, go with the row.
         struct OtherNamespace {
           std::string name = "tesk-other-" + std::to_string(::getpid());
           std::filesystem::path lock;
           ~OtherNamespace() {
             if (!lock.empty()) std::filesystem::remove(lock);
             shell("ip netns del " + name + " 2>/dev/null");
           }
         } other;
         ASSERT_EQ(shell("ip netns add " + other.name), 0);
         other.lock = inNamespace(other.name, [] { return platform::NetworkStateLock::pathFor(); });
         ASSERT_FALSE(other.lock.empty());
         liveTunnelIsLeftAlone(restoreIn(other.name, state), restoreLog,
                               "owns what this state folder's journal or resolv.conf names");
         // The control: once the service is gone, the same restore puts the member's file back
         // and ends the journal; the service's next start undoes the rest in its namespace.
         killedWhileConnected();
         EXPECT_EQ(testing::exitStatusWithin(
                       testing::spawnProcess(restoreIn(other.name, state), restoreLog), 30s),
                   std::optional<int>(0))
             << readText(restoreLog);
         EXPECT_EQ(readText(resolvConf), originalResolv_);
         EXPECT_FALSE(std::filesystem::exists(journal));
         startServiceAndAwaitItsRestore();
         EXPECT_EQ(networkDump(), baseline_);
       },
       {}},
      {"a restore in another network namespace with a /run of its own while a tunnel is "
       "connected",
       [&] {
         // It sees no lock of the live tunnel's namespace (they live in /run): it used to put the
         // member's resolv.conf back under the live tunnel and erase its journal. The lock the
         // service holds on the resolv.conf it wrote is seen from there. The namespace goes with
         // the row, and the /run of its own with the restore's mount namespace.
         struct OtherNamespace {
           std::string name = "tesk-ownrun-" + std::to_string(::getpid());
           ~OtherNamespace() { shell("ip netns del " + name + " 2>/dev/null"); }
         } other;
         ASSERT_EQ(shell("ip netns add " + other.name), 0);
         const std::vector<std::string> restoreWithItsOwnRun = {
             "ip",
             "netns",
             "exec",
             other.name,
             "unshare",
             "--mount",
             "--propagation",
             "private",
             "--",
             "sh",
             "-c",
             "mount -t tmpfs tmpfs /run && exec \"$@\"",
             "sh",
             "setpriv",
             "--bounding-set=" + unitBoundingSet("teskvpn-tunnel-restore.service"),
             "--",
             TESK_SERVICE_BINARY,
             "restore",
             "--state",
             state.string(),
             "--resolv-conf",
             resolvConf.string()};
         liveTunnelIsLeftAlone(restoreWithItsOwnRun, restoreLog,
                               "owns what this state folder's journal or resolv.conf names");
         // The control: once the service is gone, the same restore puts the member's file back.
         killedWhileConnected();
         EXPECT_EQ(testing::exitStatusWithin(
                       testing::spawnProcess(restoreWithItsOwnRun, restoreLog), 30s),
                   std::optional<int>(0))
             << readText(restoreLog);
         EXPECT_EQ(readText(resolvConf), originalResolv_);
         startServiceAndAwaitItsRestore();
         EXPECT_EQ(networkDump(), baseline_);
       },
       {}},
      {"resolv.conf replaced by a link to a local stub after a kill while connected",
       [&] {
         // The link stays, as another program's; the member's file that stood before the tunnel
         // used to be deleted with the backup.
         killedWhileConnected();
         ASSERT_EQ(readText(backup), originalResolv_);
         std::ofstream(folder_ / "stub-resolv.conf") << "nameserver 127.0.0.53\n";
         std::filesystem::remove(resolvConf);
         std::filesystem::create_symlink("stub-resolv.conf", resolvConf);
         std::filesystem::remove(serviceLog());
         startServiceAndAwaitItsRestore();
         EXPECT_EQ(std::filesystem::read_symlink(resolvConf), "stub-resolv.conf");
         const auto kept = state / "resolv.conf.before-tunnel";
         EXPECT_EQ(readText(kept), originalResolv_);
         EXPECT_NE(readText(serviceLog()).find("kept as " + kept.string()), std::string::npos)
             << readText(serviceLog());
         EXPECT_FALSE(std::filesystem::exists(backup));
       },
       ownResolvConf},
      {"folders at the names copies of resolv.conf were once written under, then our "
       "resolv.conf edited after a kill while connected",
       [&] {
         // Every start used to end with 5103 ("rename over ...: Is a directory"), the dead
         // tunnel's resolv.conf in place.
         for (const char* name :
              {"resolv.conf.edited.teskvpn-new", "resolv.conf.unrecorded.teskvpn-new"}) {
           std::filesystem::create_directories(state / name);
         }
         resolvConfEdited(appendLine, false);
       },
       {}},
  };
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kLeftoverRows))
      << "every row needs its test: change kLeftoverRows";
  const Row& row = rows.at(static_cast<std::size_t>(GetParam()));
  SCOPED_TRACE(row.name);
  row.leave();
  if (row.heal) row.heal();
  if (!::testing::Test::HasFatalFailure()) {
    connectTunnel();
    testing::runAsync(io_, connection_->stop(id));
    EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
    EXPECT_FALSE(lastError(id)) << *lastError(id);
    EXPECT_EQ(networkDump(), baseline_);
  }
  if (holder) ::pclose(holder);
}

INSTANTIATE_TEST_SUITE_P(Row, TunnelServiceLeftovers, ::testing::Range(0, kLeftoverRows));

}  // namespace
}  // namespace tesk::testing
