// Installing and removing the tunnel service into a scratch root folder, as root: owners, modes,
// manifest and units, untrusted files refused, systemctl skipped without systemd; and the
// service's modes refusing any argument.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ServiceInstallationFixture.hpp"
#include "TeskPlatform/install/SystemdUnitFileState.hpp"
#include "TeskSupport/Crypto.hpp"

namespace tesk::testing {
namespace {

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
