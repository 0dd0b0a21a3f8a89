// The service's modes under the Debian package, as root in a scratch root folder: install only
// admits the member and starts the socket, uninstall ends the tunnels and keeps the service, and
// an earlier version's record of uids goes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ServiceInstallationFixture.hpp"
#include "TeskPlatform/install/ServiceAdmissionList.hpp"

namespace tesk::testing {
namespace {

// Under the package dpkg owns the executable and the units: the member's activation writes none
// of them, only admits the member (group, admission list) and starts the socket.
TEST_F(ServiceInstallationTest, UnderThePackageTheInstallModeOnlyAdmitsAndStartsTheSocket) {
  const auto packagedExecutable = installPackage();
  auto env = environment(true);
  ASSERT_TRUE(ServiceInstallation::packaged(env.layout));
  EXPECT_FALSE(ServiceInstallation::anythingInstalled(env.layout));  // never activated
  const auto unitBefore = read(env.layout.packagedUnitFolder() / "teskvpn-tunnel.service");
  ServiceInstallation::install(env, packagedExecutable);
  EXPECT_FALSE(std::filesystem::exists(env.layout.unitFolder()));
  EXPECT_FALSE(std::filesystem::exists(env.layout.manifest()));
  EXPECT_EQ(read(env.layout.packagedUnitFolder() / "teskvpn-tunnel.service"), unitBefore);
  EXPECT_FALSE(std::filesystem::exists(env.layout.admissionList()));
  // Enabling is the package's (and the admin's): only a start here.
  EXPECT_EQ(systemctlCommands(),
            (std::vector<std::string>{"/usr/bin/systemctl start teskvpn-tunnel.socket"}));
  EXPECT_TRUE(ServiceInstallation::anythingInstalled(env.layout));

  // The application checks the packaged units and runs the packaged executable's mode.
  asio::io_context io;
  FakeApplication app(io, root, root / "usr/lib/teskvpn/TeskVPNMacPacketTunnel");  // not there
  auto installer = platform::ServiceSystemExtensionInstaller::make(app.env);
  EXPECT_TRUE(installer->upToDate());
  EXPECT_TRUE(installer->shippedExecutableTrusted());
  EXPECT_EQ(installer->privilegedCommand("install"),
            (std::vector<std::string>{"/usr/bin/pkexec", packagedExecutable.string(), "install"}));

  // Another executable than the package's, or units that are not this build's, admit nobody.
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> arrange;
  };
  const std::vector<Case> cases = {
      {"a copy beside the application", [&] { return shipped; }},
      {"a unit changed in /usr/lib",
       [&] {
         std::ofstream(env.layout.packagedUnitFolder() / "teskvpn-tunnel.socket", std::ios::app)
             << "# edited\n";
         return packagedExecutable;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(env.layout.stateFolder());
    commands.clear();
    const auto executable = c.arrange();
    try {
      ServiceInstallation::install(env, executable);
      ADD_FAILURE() << "admitted";
    } catch (const platform::ServiceInstallError& error) {
      EXPECT_EQ(error.exitStatus(), platform::ServiceInstallError::untrusted) << error.what();
    }
    EXPECT_TRUE(commands.empty());
    EXPECT_FALSE(std::filesystem::exists(env.layout.admissionList()));
  }
}

// A member's removal under the package ends the tunnels (the service stops; it says so when one
// was live) and undoes what they left, and leaves the service as the package set it: the socket
// listening, the units as they were, and the state the service keeps for every member (their
// saved configurations), so the other members connect as before.
TEST_F(ServiceInstallationTest, UnderThePackageUninstallEndsTheTunnelsAndKeepsTheService) {
  const auto packagedExecutable = installPackage();
  EXPECT_FALSE(ServiceInstallation::uninstall(environment(true)));  // never activated
  EXPECT_TRUE(commands.empty());
  const std::string said = "ended the live VPN tunnel: the tunnel service was stopped";
  struct Case {
    const char* name;
    std::string journal;  // the tunnel's journal in the state folder; none when empty
    int serviceActive;    // systemctl is-active's status (0: running)
    bool saysEnded;
  };
  const std::vector<Case> cases = {
      {"a live tunnel", kLiveJournal, 0, true},
      {"what a killed service left, the service stopped", kLiveJournal, 3, false},
      {"a running service without a tunnel", "", 0, false},
      // The service runs on after its start-up restore failed; no tunnel ran.
      {"a failed restore's journal beside a running service", kDeadJournal, 0, false},
      {"a journal that names no device beside a running service", "{}", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = environment(true);
    ServiceInstallation::install(env, packagedExecutable);
    std::filesystem::create_directories(env.layout.runtimeFolder());
    const auto configurations = env.layout.stateFolder() / "configurations.json";
    const std::string saved = R"({"configurations":[],"owners":{"a":1001,"b":1002},"version":2})";
    std::ofstream(configurations) << saved;
    const auto journal = env.layout.stateFolder() / "tunnel-network.json";
    if (!c.journal.empty()) std::ofstream(journal) << c.journal;
    commands.clear();
    notes.clear();
    statuses = {{kServiceActive, c.serviceActive}};
    env.restore = [&] {
      commands.push_back("restore");
      std::filesystem::remove(journal);
    };
    EXPECT_TRUE(ServiceInstallation::uninstall(env));
    std::vector<std::string> expected;
    if (c.journal == kLiveJournal) expected.push_back(kServiceActive);
    expected.push_back(kStopService);
    expected.push_back("restore");
    EXPECT_EQ(commands, expected);
    EXPECT_EQ(notes, c.saysEnded ? std::vector<std::string>{said} : std::vector<std::string>{});
    EXPECT_EQ(read(configurations), saved);
    EXPECT_TRUE(std::filesystem::exists(env.layout.runtimeFolder()));
    EXPECT_TRUE(std::filesystem::exists(env.layout.executable()));
    for (const auto& [name, text] : ServiceInstallLayout::units())
      EXPECT_EQ(read(env.layout.packagedUnitFolder() / name), text) << name;
  }

  // An undo that fails leaves the journal and says why; the socket it never stopped is not
  // started either (an admin may have stopped it).
  auto env = environment(true);
  const auto journal = env.layout.stateFolder() / "tunnel-network.json";
  std::ofstream(journal) << kLiveJournal;
  commands.clear();
  statuses = {{kServiceActive, 3}};
  env.restore = [] { throw std::runtime_error("TeskVPN.TunnelNetwork 11 <- POSIX 1"); };
  EXPECT_THROW(ServiceInstallation::uninstall(env), platform::ServiceInstallError);
  EXPECT_EQ(commands, (std::vector<std::string>{kServiceActive, kStopService}));
  EXPECT_TRUE(std::filesystem::exists(journal));
}

// Under the package the socket goes on listening after the service stopped, and a member's
// application that reconnects makes systemd start the service again, which may take the network
// state before the undo: the undo then stops the socket with the service, so that nothing starts
// it meanwhile, undoes, and lets the socket listen again. Only a service outside systemd (a serve
// run by hand) still refuses it then.
TEST_F(ServiceInstallationTest, UnderThePackageUninstallUndoesAlsoWhenTheSocketStartedTheService) {
  const auto packagedExecutable = installPackage();
  const platform::ServiceInstallError refusal(75, "a tunnel service outside systemd still serves");
  struct Case {
    const char* name;
    int refusals;       // how many undos in a row a live service refuses
    int socketActive;   // systemctl is-active's status for the socket (0: listening)
    bool removed;       // uninstall reports the service removed
    bool startsSocket;  // the socket is started again after the undo
  };
  const std::vector<Case> cases = {
      {"the socket started the service before the undo", 1, 0, true, true},
      {"the same, the socket stopped by an admin meanwhile", 1, 3, true, false},
      {"a serve run by hand holds the network state", 2, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = environment(true);
    ServiceInstallation::install(env, packagedExecutable);
    const auto journal = env.layout.stateFolder() / "tunnel-network.json";
    std::ofstream(journal) << kDeadJournal;
    commands.clear();
    notes.clear();
    statuses = {{kSocketActive, c.socketActive}};
    int refusals = c.refusals;
    env.restore = [&] {
      commands.push_back("restore");
      if (refusals-- > 0) throw refusal;
      std::filesystem::remove(journal);
    };
    std::vector<std::string> expected = {kStopService, "restore", kSocketActive, kStopBoth,
                                         "restore"};
    if (c.startsSocket) expected.push_back(kStartSocket);
    if (c.removed) {
      EXPECT_TRUE(ServiceInstallation::uninstall(env));
      EXPECT_FALSE(std::filesystem::exists(journal));
    } else {
      try {
        ServiceInstallation::uninstall(env);
        ADD_FAILURE() << "reported removed";
      } catch (const platform::ServiceInstallError& error) {
        EXPECT_EQ(error.exitStatus(), 75);
        EXPECT_NE(std::string(error.what()).find("nothing was undone or removed"),
                  std::string::npos)
            << error.what();
      }
      EXPECT_TRUE(std::filesystem::exists(journal));
    }
    EXPECT_EQ(commands, expected);
    EXPECT_TRUE(notes.empty());
  }
}

// The socket's path removed under its listening unit (systemd still has it active): a start of
// the unit changes nothing, and starting it again stops the service with it. The install step
// does that only while no tunnel is live, and otherwise fails with a status the application
// tells as the service not running; the application asks for no password at all while it sees a
// tunnel live (socketUnmendable).
TEST_F(ServiceInstallationTest, UnderThePackageASocketPathGoneIsMadeAgainOnlyWithoutALiveTunnel) {
  const auto packagedExecutable = installPackage();
  struct Case {
    const char* name;
    bool missing;
    int socketActive;
    std::string journal;
    std::vector<std::string> commands;
    int status;  // what install throws, 0 for nothing
  };
  const std::vector<Case> cases = {
      {"there", false, 0, "", {kStartSocket}, 0},
      {"gone, no tunnel", true, 0, "", {kSocketActive, kStopBoth, kStartSocket}, 0},
      {"gone, a dead tunnel's journal",
       true,
       0,
       kDeadJournal,
       {kSocketActive, kStopBoth, kStartSocket},
       0},
      {"gone, the unit stopped", true, 3, "", {kSocketActive, kStartSocket}, 0},
      {"gone, a live tunnel",
       true,
       0,
       kLiveJournal,
       {kSocketActive, kServiceActive},
       platform::ServiceInstallError::socketUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = environment(true);
    env.socketMissing = [&] { return c.missing; };
    std::filesystem::create_directories(env.layout.stateFolder());
    const auto journal = env.layout.stateFolder() / "tunnel-network.json";
    std::filesystem::remove(journal);
    if (!c.journal.empty()) std::ofstream(journal) << c.journal;
    commands.clear();
    notes.clear();
    statuses = {{kSocketActive, c.socketActive}};
    int status = 0;
    try {
      ServiceInstallation::install(env, packagedExecutable);
    } catch (const platform::ServiceInstallError& error) {
      status = error.exitStatus();
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(systemctlCommands(), c.commands);
    EXPECT_EQ(notes.size(), c.commands.size() == 3 ? 1u : 0u);
  }

  // The application: no privileged step while it sees a tunnel live; the step's refusal is told
  // as the service not running.
  struct AppCase {
    const char* name;
    std::optional<std::string> unmendable;
    int stepStatus;
    std::vector<std::string> events;
    std::size_t runs;
  };
  const std::vector<AppCase> appCases = {
      {"a tunnel live", "the socket is missing while a tunnel is live", 0, {"failed 104"}, 0},
      {"none live", std::nullopt, 0, {"approval", "completed"}, 1},
      {"one came up meanwhile",
       std::nullopt,
       platform::ServiceInstallError::socketUnreachable,
       {"approval", "failed 104"},
       1},
  };
  for (const auto& c : appCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeApplication app(io, root, shipped);
    app.listening = false;
    app.env.socketUnmendable = [&] { return c.unmendable; };
    app.step = [&](const std::vector<std::string>&) {
      app.admitted = c.stepStatus == 0;
      return c.stepStatus;
    };
    EXPECT_EQ(activationEvents(io, app.env), c.events);
    EXPECT_EQ(app.ran.size(), c.runs);
  }
}

// A record of admitted uids an earlier version wrote is removed by the next admission (never
// through a link put in its place); access is the group database's alone.
TEST_F(ServiceInstallationTest, AdmittingRemovesTheUidRecordOfAnEarlierVersion) {
  const auto packagedExecutable = installPackage();
  auto env = environment(true);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& record)> plant;
  };
  const auto elsewhere = root / "elsewhere.json";
  const std::vector<Case> cases = {
      {"a record",
       [](const auto& record) { std::ofstream(record) << R"({"uids":[4242],"version":1})"; }},
      {"a link to a file",
       [&](const auto& record) {
         std::ofstream(elsewhere) << "kept";
         std::filesystem::create_symlink(elsewhere, record);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(env.layout.stateFolder());
    c.plant(env.layout.admissionList());
    ServiceInstallation::install(env, packagedExecutable);
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(env.layout.admissionList())));
  }
  EXPECT_EQ(read(elsewhere), "kept");
}

}  // namespace
}  // namespace tesk::testing
