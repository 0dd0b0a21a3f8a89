// Installing and removing the tunnel service into a scratch root folder, as root: owners, modes,
// manifest and units, untrusted files refused, systemctl skipped without systemd, and the
// application side's requests with the pkexec command they run.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "TeskMac/system/DirectSystemExtension.hpp"
#include "TeskPlatform/install/ServiceAdmissionList.hpp"
#include "TeskPlatform/install/ServiceInstallation.hpp"
#include "TeskPlatform/install/ServiceSystemExtensionInstaller.hpp"
#include "TeskPlatform/install/SystemdUnitFileState.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/OneShot.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/MissingPrerequisite.hpp"

namespace tesk::testing {
namespace {

using platform::ServiceInstallation;
using platform::ServiceInstallLayout;
using Hello = platform::ServiceSystemExtensionInstaller::HelloAnswer;

struct stat statOf(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The application side's installer over `io` for the package laid out under `root`. The
// privileged command is recorded in `ran` and carried out by `step` (its exit status); without a
// step it admits the member and succeeds. The service answers hello once the member is
// admitted, the session never has the group itself, and the socket listens unless told.
class FakeApplication {
 public:
  FakeApplication(asio::io_context& io, const std::filesystem::path& root,
                  const std::filesystem::path& shipped) {
    env.executor = io.get_executor();
    env.layout.root = root;
    env.shippedExecutable = shipped;
    // Called on a thread of the installer's own, while the test's thread waits for the request.
    env.runPrivileged = [this](const std::vector<std::string>& command) {
      ran.push_back(command);
      if (step) return step(command);
      admitted = true;
      return 0;
    };
    env.hasGroupAccess = [] { return false; };
    env.hello = [this]() -> Async<Hello> { co_return admitted ? Hello::answered : Hello::refused; };
    env.socketListening = [this] { return listening; };
  }
  FakeApplication(const FakeApplication&) = delete;
  FakeApplication& operator=(const FakeApplication&) = delete;

  platform::ServiceSystemExtensionInstaller::Environment env;
  std::function<int(const std::vector<std::string>&)> step;
  std::vector<std::vector<std::string>> ran;
  bool admitted = false;
  bool listening = true;
};

class ServiceInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      TESK_PREREQUISITE_MISSING() << "needs root: installs root-owned files into a scratch root";
    std::string pattern = (std::filesystem::temp_directory_path() / "tesk-root-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    ::chmod(root.c_str(), 0755);
    std::filesystem::create_directories(root / "opt/teskvpn");
    shipped = root / "opt/teskvpn/TeskVPNMacPacketTunnel";
    std::ofstream(shipped) << "#!/bin/sh\n# stand-in for the service executable\n";
    ::chmod(shipped.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }

  ServiceInstallation::Environment environment(bool systemd = false) {
    ServiceInstallation::Environment env;
    env.layout.root = root;
    env.run = [this](const std::vector<std::string>& argv) {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      commands.push_back(line);
      const auto status = statuses.find(line);
      return status == statuses.end() ? 0 : status->second;
    };
    env.systemdRunning = systemd;
    env.user = "tesk-test-user";
    env.uid = memberUid;
    env.note = [this](const std::string& line) { notes.push_back(line); };
    return env;
  }
  std::vector<std::string> systemctlCommands() const {
    std::vector<std::string> result;
    for (const auto& c : commands)
      if (c.rfind("/usr/bin/systemctl", 0) == 0) result.push_back(c);
    return result;
  }

  // The package's layout under the scratch root: its executable and units, root-owned.
  std::filesystem::path installPackage() {
    ServiceInstallLayout layout;
    layout.root = root;
    std::filesystem::create_directories(layout.executable().parent_path());
    std::filesystem::copy_file(shipped, layout.executable());
    ::chmod(layout.executable().c_str(), 0755);
    std::filesystem::create_directories(layout.packagedUnitFolder());
    for (const auto& [name, text] : ServiceInstallLayout::units())
      std::ofstream(layout.packagedUnitFolder() / name) << text;
    for (auto folder = layout.packagedUnitFolder(); folder != root; folder = folder.parent_path())
      ::chmod(folder.c_str(), 0755);
    ::chmod(layout.executable().parent_path().c_str(), 0755);
    return layout.executable();
  }

  static constexpr uid_t memberUid = 4242;
  std::filesystem::path root;
  std::filesystem::path shipped;
  std::vector<std::string> commands;
  std::vector<std::string> notes;
  // The exit status of a command line run through the environment; 0 for any other.
  std::map<std::string, int> statuses;
};

const std::string kServiceActive = "/usr/bin/systemctl --quiet is-active teskvpn-tunnel.service";
const std::string kSocketActive = "/usr/bin/systemctl --quiet is-active teskvpn-tunnel.socket";
const std::string kStopService = "/usr/bin/systemctl --quiet stop teskvpn-tunnel.service";
const std::string kStopBoth =
    "/usr/bin/systemctl --quiet stop teskvpn-tunnel.socket teskvpn-tunnel.service";
const std::string kStartSocket = "/usr/bin/systemctl start teskvpn-tunnel.socket";
// A tunnel's journal naming the device of a live tunnel (the loopback device is index 1 in every
// network namespace), and one naming a device that went with the process that opened it.
const std::string kLiveJournal = R"({"device":{"index":1,"name":"lo"},"version":1})";
const std::string kDeadJournal = R"({"device":{"index":7,"name":"tun-gone"},"version":1})";

TEST_F(ServiceInstallationTest, InstallsRootOwnedFilesWithManifestAndUnits) {
  auto env = environment();
  // The service executable runs its modes with umask 077: what members read must not follow it.
  const mode_t umask = ::umask(077);
  ServiceInstallation::install(env, shipped);
  ::umask(umask);
  const auto& layout = env.layout;
  EXPECT_EQ(layout.executable(), root / "usr/libexec/brenn.teskvpn/TeskVPNMacPacketTunnel");
  const auto exe = statOf(layout.executable());
  EXPECT_EQ(exe.st_uid, 0u);
  EXPECT_EQ(exe.st_gid, 0u);
  EXPECT_EQ(exe.st_mode & 07777, 0755u);
  EXPECT_EQ(read(layout.executable()), read(shipped));
  const auto manifest = platform::ServiceManifest::parse(read(layout.manifest()));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, ServiceInstallLayout::shippedVersion());
  EXPECT_EQ(manifest->sha256, crypto::sha256Hex(read(shipped)));
  EXPECT_EQ(statOf(layout.manifest()).st_mode & 07777, 0644u);
  ASSERT_EQ(ServiceInstallLayout::units().size(), 3u);
  for (const auto& [name, text] : ServiceInstallLayout::units()) {
    const auto path = root / "etc/systemd/system" / name;
    EXPECT_EQ(read(path), text) << name;
    EXPECT_EQ(statOf(path).st_mode & 07777, 0644u) << name;
    EXPECT_EQ(statOf(path).st_uid, 0u) << name;
  }
  EXPECT_NE(ServiceInstallLayout::units()
                .at("teskvpn-tunnel.service")
                .find("ExecStart=/usr/libexec/brenn.teskvpn/TeskVPNMacPacketTunnel\n"),
            std::string::npos);
  for (const char* folder :
       {"usr", "usr/libexec", "usr/libexec/brenn.teskvpn", "etc/systemd/system"}) {
    EXPECT_EQ(statOf(root / folder).st_mode & 07777, 0755u) << folder;
  }
  // No systemd as PID 1 here: the units are not enabled, and the reason is given.
  EXPECT_TRUE(systemctlCommands().empty());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("systemd is not running as PID 1"), std::string::npos);
  // The user who asked is let in (the machine's own group database is only read).
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "/usr/sbin/usermod --append --groups teskvpn tesk-test-user");
  // The session that asked is found in the group database by the service: no record of uids is
  // kept beside it.
  EXPECT_EQ(statOf(layout.stateFolder()).st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(layout.admissionList()));

  // With systemd the socket is enabled; the same executable again leaves a running service
  // (and its tunnel) alone, another one restarts it.
  const std::vector<std::string> enable = {
      "/usr/bin/systemctl daemon-reload",
      "/usr/bin/systemctl enable teskvpn-tunnel-restore.service",
      "/usr/bin/systemctl enable --now teskvpn-tunnel.socket"};
  auto restarted = enable;
  restarted.push_back("/usr/bin/systemctl try-restart teskvpn-tunnel.service");
  commands.clear();
  ServiceInstallation::install(environment(true), shipped);
  EXPECT_EQ(systemctlCommands(), enable);
  std::ofstream(shipped, std::ios::app) << "# another build\n";
  commands.clear();
  ServiceInstallation::install(environment(true), shipped);
  EXPECT_EQ(systemctlCommands(), restarted);
  EXPECT_EQ(read(layout.executable()), read(shipped));
}

// An installation made under umask 077 by an earlier version left the service's folder 0700:
// installing again opens it up, so members can read the manifest.
TEST_F(ServiceInstallationTest, ReinstallOpensUpAFolderLeftPrivate) {
  auto env = environment();
  ServiceInstallation::install(env, shipped);
  const auto folder = env.layout.executable().parent_path();
  ::chmod(folder.c_str(), 0700);
  ServiceInstallation::install(env, shipped);
  EXPECT_EQ(statOf(folder).st_mode & 07777, 0755u);
}

TEST_F(ServiceInstallationTest, UntrustedFilesOrFoldersAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& root, const std::filesystem::path& shipped)>
        arrange;
  };
  const std::vector<Case> cases = {
      {"group-writable executable",
       []([[maybe_unused]] const auto& root, [[maybe_unused]] const auto& shipped) {
         ::chmod(shipped.c_str(), 0775);
       }},
      {"world-writable executable",
       []([[maybe_unused]] const auto& root, [[maybe_unused]] const auto& shipped) {
         ::chmod(shipped.c_str(), 0757);
       }},
      {"executable owned by another user",
       []([[maybe_unused]] const auto& root, [[maybe_unused]] const auto& shipped) {
         (void)::chown(shipped.c_str(), 65534, 0);
       }},
      {"folder writable by others",
       []([[maybe_unused]] const auto& root, [[maybe_unused]] const auto& shipped) {
         ::chmod(shipped.parent_path().c_str(), 0777);
       }},
      {"executable is a link",
       []([[maybe_unused]] const auto& root, [[maybe_unused]] const auto& shipped) {
         const auto real = root / "opt/teskvpn/real";
         std::filesystem::rename(shipped, real);
         std::filesystem::create_symlink(real, shipped);
       }},
      {"destination folder writable by a group",
       []([[maybe_unused]] const auto& root, [[maybe_unused]] const auto& shipped) {
         std::filesystem::create_directories(root / "usr/libexec");
         ::chmod((root / "usr/libexec").c_str(), 0775);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(root, shipped);
    auto env = environment();
    try {
      ServiceInstallation::install(env, shipped);
      ADD_FAILURE() << "installed";
    } catch (const platform::ServiceInstallError& error) {
      EXPECT_EQ(error.exitStatus(), platform::ServiceInstallError::untrusted) << error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(env.layout.executable()));
    EXPECT_FALSE(std::filesystem::exists(env.layout.manifest()));
  }
}

TEST_F(ServiceInstallationTest, UninstallRestoresFirstThenRemovesEverything) {
  auto env = environment();
  EXPECT_FALSE(ServiceInstallation::uninstall(env));
  ServiceInstallation::install(env, shipped);
  std::filesystem::create_directories(env.layout.stateFolder());
  std::ofstream(env.layout.stateFolder() / "configurations.json") << "{}";
  std::ofstream(env.layout.stateFolder() / "tunnel-network.json") << kLiveJournal;
  std::filesystem::create_directories(env.layout.runtimeFolder());
  commands.clear();
  notes.clear();
  auto systemd = environment(true);
  systemd.restore = [&] {
    commands.push_back("restore");
    std::filesystem::remove(env.layout.stateFolder() / "tunnel-network.json");
  };
  EXPECT_TRUE(ServiceInstallation::uninstall(systemd));
  EXPECT_FALSE(ServiceInstallation::anythingInstalled(env.layout));
  EXPECT_FALSE(std::filesystem::exists(env.layout.executable().parent_path()));
  EXPECT_FALSE(std::filesystem::exists(env.layout.stateFolder()));
  EXPECT_FALSE(std::filesystem::exists(env.layout.runtimeFolder()));
  EXPECT_TRUE(std::filesystem::exists(shipped));
  // The service stops (its own stop restores too), the restore runs, and only then is anything
  // disabled or removed. The service ran with a journal: its live tunnel ended, which is said.
  EXPECT_EQ(
      commands,
      (std::vector<std::string>{
          kServiceActive,
          "/usr/bin/systemctl --quiet stop teskvpn-tunnel.socket teskvpn-tunnel.service", "restore",
          "/usr/bin/systemctl disable teskvpn-tunnel.socket teskvpn-tunnel.service "
          "teskvpn-tunnel-restore.service",
          "/usr/bin/systemctl daemon-reload"}));
  EXPECT_EQ(
      notes,
      (std::vector<std::string>{"ended the live VPN tunnel: the tunnel service was stopped"}));
  EXPECT_FALSE(ServiceInstallation::uninstall(env));
}

// While the tunnel's journal cannot be undone, removing the service would leave its firewall
// table and resolv.conf with nothing to undo them: nothing is removed and the reason is given.
TEST_F(ServiceInstallationTest, UninstallRefusesWhileTheTunnelCannotBeUndone) {
  struct Case {
    const char* name;
    std::function<void()> restore;
    int status = platform::ServiceInstallError::failed;
    const char* says = "could not be undone";
  };
  const std::vector<Case> cases = {
      {"restore fails", [] { throw std::runtime_error("TeskVPN.TunnelNetwork 11 <- POSIX 1"); }},
      {"journal left behind", [] {}},
      // A service run by hand still holds the state folder after the units stopped: its status
      // reaches the package's scripts, which tell it from a failed undo.
      {"a live service refuses the restore",
       [] { throw platform::ServiceInstallError(75, "a tunnel service outside systemd serves"); },
       75, "outside systemd serves; nothing was undone or removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto env = environment(true);
    ServiceInstallation::install(env, shipped);
    std::filesystem::create_directories(env.layout.stateFolder());
    const auto journal = env.layout.stateFolder() / "tunnel-network.json";
    std::ofstream(journal) << kLiveJournal;
    commands.clear();
    env.restore = c.restore;
    try {
      ServiceInstallation::uninstall(env);
      ADD_FAILURE() << "reported removed";
    } catch (const platform::ServiceInstallError& error) {
      EXPECT_EQ(error.exitStatus(), c.status);
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
    }
    EXPECT_TRUE(std::filesystem::exists(journal));
    EXPECT_TRUE(std::filesystem::exists(env.layout.executable()));
    for (const auto& [name, text] : ServiceInstallLayout::units())
      EXPECT_TRUE(std::filesystem::exists(env.layout.unitFolder() / name)) << name;
    // Nothing disabled; the socket listens again for the next try.
    EXPECT_EQ(systemctlCommands(),
              (std::vector<std::string>{
                  kServiceActive,
                  "/usr/bin/systemctl --quiet stop teskvpn-tunnel.socket teskvpn-tunnel.service",
                  "/usr/bin/systemctl start teskvpn-tunnel.socket"}));
  }
}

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

// The application's requests against the scratch root; the privileged command is recorded and
// carried out in process, as pkexec would run it.
class RecordingDelegate final : public platform::SystemExtensionRequestDelegate {
 public:
  platform::ReplacementAction actionForReplacing(
      const platform::SystemExtensionRequest&, const platform::ServiceBundleInfo& existing,
      const platform::ServiceBundleInfo& replacement) override {
    events.push_back("replace? " + existing.version + " -> " + replacement.version);
    return DirectSystemExtension::replacementAction(existing, replacement);
  }
  void needsUserApproval(const platform::SystemExtensionRequest&) override {
    events.push_back("approval");
  }
  void didFinish(const platform::SystemExtensionRequest&,
                 platform::SystemExtensionResult r) override {
    events.push_back(r == platform::SystemExtensionResult::completed ? "completed"
                                                                     : "after restart");
    done = true;
  }
  void didFail(const platform::SystemExtensionRequest&, const PlatformError& e) override {
    events.push_back("failed " + std::to_string(e.code()));
    done = true;
  }
  std::vector<std::string> events;
  bool done = false;
};

// Activates the service through an installer made from `env`, runs `io` until the request has
// ended, and returns what its delegate was told.
std::vector<std::string> activationEvents(
    asio::io_context& io, const platform::ServiceSystemExtensionInstaller::Environment& env) {
  auto installer = platform::ServiceSystemExtensionInstaller::make(env);
  auto delegate = std::make_shared<RecordingDelegate>();
  installer->activate(ServiceInstallLayout::serviceIdentifier, delegate);
  runAsync(io, [&]() -> Async<void> {
    while (!delegate->done) co_await asio::post(asio::use_awaitable);
  });
  // What the installer still has under way (systemd's answers, when the hello completed the
  // activation first) ends before the loop that it reports to goes.
  io.restart();
  io.run();
  return delegate->events;
}

TEST_F(ServiceInstallationTest, ApplicationRequestsRunThePrivilegedModesOfTheShippedExecutable) {
  struct Case {
    const char* name;
    bool root;
    std::optional<std::string> installedVersion;  // a manifest of another version first
    mode_t shippedMode;
    int exitStatus;
    bool accessAfter;  // the session has the group after the step (a new login)
    std::vector<std::string> events;
    bool runs;
    bool serviceReadsTheDatabase = true;  // the service finds the member the step added
  };
  const std::string v = ServiceInstallLayout::shippedVersion();
  const std::vector<Case> cases = {
      {"fresh, as a user", false, {}, 0755, 0, true, {"approval", "completed"}, true},
      {"fresh, as root", true, {}, 0755, 0, true, {"completed"}, true},
      {"session without the group, found in the group database",
       false,
       {},
       0755,
       0,
       false,
       {"approval", "completed"},
       true},
      {"session without the group, still refused",
       false,
       {},
       0755,
       0,
       false,
       {"approval", "failed 101"},
       true,
       false},
      {"authentication dismissed", false, {}, 0755, 126, true, {"approval", "failed 13"}, true},
      {"no authentication agent", false, {}, 0755, 127, true, {"approval", "failed 100"}, true},
      {"group-writable shipped executable", false, {}, 0775, 0, true, {"failed 9"}, false},
      {"newer version installed",
       false,
       "99.0",
       0755,
       0,
       true,
       {"replace? 99.0 -> " + v, "failed 11"},
       false},
      {"older version installed",
       false,
       "0.0.1",
       0755,
       0,
       true,
       {"replace? 0.0.1 -> " + v, "approval", "completed"},
       true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    asio::io_context io;
    ServiceInstallation::Environment installEnv = environment();
    if (c.installedVersion) {
      ServiceInstallation::install(installEnv, shipped);
      std::ofstream(installEnv.layout.manifest())
          << platform::ServiceManifest{*c.installedVersion, std::string(64, 'a')}.json();
    }
    ::chmod(shipped.c_str(), c.shippedMode);
    bool installed = false;
    FakeApplication app(io, root, shipped);
    app.env.runsAsRoot = c.root;
    app.step = [&](const std::vector<std::string>&) {
      if (c.exitStatus != 0) return c.exitStatus;
      ServiceInstallation::install(installEnv, shipped);
      installed = true;
      return 0;
    };
    app.env.hasGroupAccess = [&] { return installed && c.accessAfter; };
    // The service's own check: the group in the session's credentials, or the member in the
    // group database (here: the step's usermod ran).
    app.env.hello = [&]() -> Async<Hello> {
      const bool added =
          std::find(commands.begin(), commands.end(),
                    "/usr/sbin/usermod --append --groups teskvpn tesk-test-user") != commands.end();
      co_return installed && (c.accessAfter || (c.serviceReadsTheDatabase && added))
          ? Hello::answered
          : Hello::refused;
    };
    EXPECT_EQ(activationEvents(io, app.env), c.events);
    ASSERT_EQ(app.ran.size(), c.runs ? 1u : 0u);
    if (!c.runs) continue;
    // Fixed absolute paths only, every one root-owned: nothing the user could swap.
    const auto& command = app.ran.front();
    EXPECT_EQ(command.back(), "install");
    EXPECT_EQ(command.size(), c.root ? 2u : 3u);
    if (!c.root) {
      EXPECT_EQ(command.front(), "/usr/bin/pkexec");
    }
    for (std::size_t i = 0; i + 1 < command.size(); ++i) {
      EXPECT_TRUE(std::filesystem::path(command[i]).is_absolute()) << command[i];
      if (std::filesystem::exists(command[i])) {
        EXPECT_EQ(statOf(command[i]).st_uid, 0u) << command[i];
      }
    }
    EXPECT_EQ(command[command.size() - 2], shipped.string());
  }
}

// An administrator's mask, asked of systemd before anything else would run: the request fails
// with its own code and runs nothing, so nobody is asked for a password that cannot help. A
// service that is installed and answers is used as it is.
TEST_F(ServiceInstallationTest, AMaskedUnitFailsTheActivationWithoutAPrompt) {
  struct Case {
    const char* name;
    std::string socketState;
    std::string serviceState;
    bool answering;  // the package's service is installed and answers hello already
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"socket masked", "masked", "static", false, {"failed 102"}},
      {"service masked", "enabled", "masked", false, {"failed 102"}},
      {"socket masked until the next boot", "masked-runtime", "static", false, {"failed 102"}},
      {"both masked", "masked", "masked", false, {"failed 102"}},
      {"socket disabled", "disabled", "static", false, {"approval", "completed"}},
      {"no answer from systemd", "", "", false, {"approval", "completed"}},
      {"masked, yet installed and answering", "masked", "masked", true, {"completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.answering) installPackage();
    asio::io_context io;
    // Called on threads of the installer's own, which an activation that the hello completed
    // does not wait for: what they touch outlives this row.
    struct Asked {
      std::mutex lock;
      std::set<std::string> units;
    };
    auto asked = std::make_shared<Asked>();
    FakeApplication app(io, root, shipped);
    app.admitted = c.answering;
    app.env.unitFileState = [asked, socketState = c.socketState,
                             serviceState = c.serviceState](const std::string& unit) {
      std::lock_guard guard(asked->lock);
      asked->units.insert(unit);
      if (unit == ServiceInstallLayout::socketUnit) return socketState;
      if (unit == ServiceInstallLayout::serviceUnit) return serviceState;
      return std::string("unexpected");
    };
    EXPECT_EQ(activationEvents(io, app.env), c.events);
    const bool prompts = std::find(c.events.begin(), c.events.end(), "approval") != c.events.end();
    EXPECT_EQ(app.ran.size(), prompts ? 1u : 0u);
    std::lock_guard guard(asked->lock);
    for (const auto& unit : asked->units) {
      EXPECT_TRUE(unit == ServiceInstallLayout::socketUnit ||
                  unit == ServiceInstallLayout::serviceUnit)
          << unit;
    }
    if (!c.answering) {
      EXPECT_TRUE(asked->units.count(ServiceInstallLayout::socketUnit) == 1) << "socket not asked";
    }
  }
}

// The mask check runs systemctl with a limit: a systemctl that does not answer (here a stand-in
// that waits for a line on a FIFO the test holds) fails the activation with its own code after
// that limit, and nobody is asked for a password. Stand-ins that answer are the control: they
// decide the activation as the real one would.
TEST_F(ServiceInstallationTest, ASystemctlThatDoesNotAnswerFailsTheActivationWithoutAPrompt) {
  struct Case {
    const char* name;
    const char* answer;  // none: it waits until the test lets it go
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"does not answer", nullptr, {"failed 103"}},
      {"answers masked (control)", "masked", {"failed 102"}},
      {"answers disabled (control)", "disabled", {"approval", "completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const auto systemctl = root / "systemctl";
    const auto hold = root / "hold";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    struct Fifo {
      int fd;
      ~Fifo() { ::close(fd); }  // a stand-in still waiting reads its end and goes
    } holdEnd{::open(hold.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(holdEnd.fd, 0);
    std::ofstream(systemctl) << "#!/bin/sh\n"
                             << (c.answer ? std::string("echo ") + c.answer + "\n"
                                          : "read line <" + hold.string() + "\n");
    std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
    asio::io_context io;
    FakeApplication app(io, root, shipped);
    app.env.unitFileState = [systemctl](const std::string& unit) {
      return platform::systemdUnitFileState(unit, systemctl.string(),
                                            std::chrono::milliseconds(3000));
    };
    EXPECT_EQ(activationEvents(io, app.env), c.events);
    EXPECT_EQ(app.ran.size(), c.events.size() == 2 ? 1u : 0u);
  }
}

// Under the package the socket always listens: a member whose activation finds nothing there and
// cannot start it (no agent to ask for the password, or the prompt refused) is told that the
// service is off and whom to ask. Where the socket listens, or outside the package (where the
// step would install the service), the failure stays the step's own.
// A privileged step whose thread cannot be started (the process is out of threads) fails the
// activation at once with a plain failure, and nothing ran; a thread that starts is the control.
TEST_F(ServiceInstallationTest, APrivilegedStepWithoutAThreadFailsAtOnce) {
  struct Case {
    const char* name;
    bool threadStarts;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"no thread for the step", false, {"approval", "failed 1"}},
      {"a thread for the step (control)", true, {"approval", "completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    asio::io_context io;
    FakeApplication app(io, root, shipped);
    app.env.startThread = [threadStarts = c.threadStarts](std::function<void()> work) {
      if (!threadStarts) throw std::system_error(EAGAIN, std::generic_category(), "thread");
      std::thread(std::move(work)).detach();
    };
    EXPECT_EQ(activationEvents(io, app.env), c.events);
    EXPECT_EQ(app.ran.size(), c.threadStarts ? 1u : 0u);
  }
}

TEST_F(ServiceInstallationTest, AServiceThatDoesNotListenUnderThePackageIsSaidSo) {
  struct Case {
    const char* name;
    bool packaged;
    bool listening;
    int stepStatus;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"no agent, nothing listens", true, false, 127, {"approval", "failed 104"}},
      {"prompt refused, nothing listens", true, false, 126, {"approval", "failed 104"}},
      {"no agent, the socket listens", true, true, 127, {"approval", "failed 100"}},
      {"no agent, not the package", false, false, 127, {"approval", "failed 100"}},
      {"started by the step", true, false, 0, {"approval", "completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.packaged) installPackage();
    asio::io_context io;
    FakeApplication app(io, root, shipped);
    app.listening = c.listening;
    app.step = [&](const std::vector<std::string>&) {
      app.admitted = c.stepStatus == 0;
      return c.stepStatus;
    };
    EXPECT_EQ(activationEvents(io, app.env), c.events);
    EXPECT_EQ(app.ran.size(), 1u);
  }
}

// The installed service answers the hello that it cannot serve anyone (its network state cannot
// be locked until an administrator mends the computer): the member is told that at once, and
// nobody is asked for a password, before or after the privileged step. A service that answers
// (the control) completes the activation as ever.
TEST_F(ServiceInstallationTest, AServiceThatRefusesToServeIsSaidSoWithoutAPrompt) {
  struct Case {
    const char* name;
    bool installed;  // the package's service is this build's: the hello comes first
    bool refuses;
    std::vector<std::string> events;
    std::size_t runs;
  };
  const std::vector<Case> cases = {
      {"installed, refusing", true, true, {"failed 104"}, 0},
      {"installed, answering", true, false, {"completed"}, 0},
      {"not installed, refusing after the step", false, true, {"approval", "failed 104"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.installed) installPackage();
    asio::io_context io;
    FakeApplication app(io, root, shipped);
    app.admitted = c.installed;
    app.env.hello = [&app, refuses = c.refuses]() -> Async<Hello> {
      if (refuses) throw PlatformError("TeskVPNMacPacketTunnel.OVFailure", 8);
      co_return app.admitted ? Hello::answered : Hello::refused;
    };
    EXPECT_EQ(activationEvents(io, app.env), c.events);
    EXPECT_EQ(app.ran.size(), c.runs);
  }
}

// The installed service's socket accepts but nothing answers, and systemd hangs too (PID 1
// frozen): systemd is asked about both units while the hello still waits, so the member's answer
// (103) comes after one limit, not after the hello's and then systemctl's. The hello and systemd
// are held by the test: each unit's question must arrive while the hello is held. A hello that
// answers meanwhile completes the activation without waiting for systemd (the control).
TEST_F(ServiceInstallationTest, AHangingHelloAndAHangingSystemdCostOneWait) {
  struct Case {
    const char* name;
    bool helloAnswers;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"neither answers", false, {"failed 103"}},
      {"the hello answers while systemd hangs (control)", true, {"completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    installPackage();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    struct Held {
      std::mutex mutex;
      std::condition_variable changed;
      std::set<std::string> asked;
      bool released = false;
    };
    auto held = std::make_shared<Held>();
    OneShot<bool> hello;
    FakeApplication app(io, root, shipped);
    auto& env = app.env;
    app.step = [](const std::vector<std::string>&) { return 0; };
    env.hello = [hello]() -> Async<Hello> {
      co_return co_await hello.wait() ? Hello::answered : Hello::unanswered;
    };
    env.unitFileState = [held](const std::string& unit) -> std::string {
      std::unique_lock lock(held->mutex);
      held->asked.insert(unit);
      held->changed.notify_all();
      held->changed.wait(lock, [&] { return held->released; });
      throw platform::UnitFileStateTimeout();
    };
    auto installer = platform::ServiceSystemExtensionInstaller::make(env);
    auto delegate = std::make_shared<RecordingDelegate>();
    asio::post(io, [&] { installer->activate(ServiceInstallLayout::serviceIdentifier, delegate); });
    bool bothAskedDuringTheHello = false;
    {
      std::unique_lock lock(held->mutex);
      bothAskedDuringTheHello = held->changed.wait_for(lock, std::chrono::seconds(10),
                                                       [&] { return held->asked.size() == 2; });
    }
    EXPECT_TRUE(bothAskedDuringTheHello) << "systemd was not asked about both units while the "
                                            "hello waited";
    auto finished = [&] {
      std::promise<bool> done;
      asio::post(io, [&] { done.set_value(delegate->done); });
      return done.get_future().get();
    };
    EXPECT_FALSE(finished());
    hello.resume(c.helloAnswers);
    if (c.helloAnswers) {
      // Completed with systemd still held.
      std::promise<void> settled;
      asio::post(io, [&] {
        spawn(io.get_executor(), [&]() -> Async<void> {
          while (!delegate->done) co_await asio::post(asio::use_awaitable);
          settled.set_value();
        });
      });
      EXPECT_EQ(settled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    {
      std::lock_guard lock(held->mutex);
      held->released = true;
      held->changed.notify_all();
    }
    std::promise<void> ended;
    asio::post(io, [&] {
      spawn(io.get_executor(), [&]() -> Async<void> {
        while (!delegate->done) co_await asio::post(asio::use_awaitable);
        ended.set_value();
      });
    });
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::vector<std::string> events;
    std::promise<void> read;
    asio::post(io, [&] {
      events = delegate->events;
      read.set_value();
    });
    read.get_future().wait();
    work.reset();
    loop.join();
    EXPECT_EQ(events, c.events);
  }
}

TEST_F(ServiceInstallationTest, DeactivationWithoutAnInstallationFailsWithCodeFour) {
  asio::io_context io;
  FakeApplication app(io, root, shipped);
  app.step = [&](const std::vector<std::string>&) {
    return ServiceInstallation::uninstall(environment()) ? 0
                                                         : ServiceInstallation::notInstalledStatus;
  };
  auto installer = platform::ServiceSystemExtensionInstaller::make(app.env);
  auto run = [&] {
    auto delegate = std::make_shared<RecordingDelegate>();
    installer->deactivate(ServiceInstallLayout::serviceIdentifier, delegate);
    runAsync(io, [&]() -> Async<void> {
      while (!delegate->done) co_await asio::post(asio::use_awaitable);
    });
    return delegate->events;
  };
  EXPECT_EQ(run(), (std::vector<std::string>{"failed 4"}));
  EXPECT_TRUE(app.ran.empty());
  ServiceInstallation::install(environment(), shipped);
  EXPECT_EQ(run(), (std::vector<std::string>{"approval", "completed"}));
  ASSERT_EQ(app.ran.size(), 1u);
  EXPECT_EQ(app.ran[0],
            (std::vector<std::string>{"/usr/bin/pkexec", shipped.string(), "uninstall"}));
  EXPECT_FALSE(ServiceInstallation::anythingInstalled(app.env.layout));
}

}  // namespace
}  // namespace tesk::testing

namespace tesk::testing {
namespace {

// The modes take no argument at all: nothing on the command line can name another file.
TEST(ServiceInstallModes, RefuseEveryArgument) {
  for (const char* command :
       {" install /tmp/elsewhere", " uninstall --root /tmp", " install --state /tmp"}) {
    const int status =
        std::system((std::string(TESK_SERVICE_BINARY) + command + " 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 2) << command;
  }
}

}  // namespace
}  // namespace tesk::testing
