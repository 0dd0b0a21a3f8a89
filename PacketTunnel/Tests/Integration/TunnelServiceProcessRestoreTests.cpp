// The service's start-up restore and its state folder: a failed or hanging restore holds starts
// and requests until it has undone the earlier run, planted state files are set aside, and a
// folder removed under the service is made again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "TunnelServiceProcessFixture.hpp"

namespace tesk::testing {
namespace {

TEST_F(TunnelServiceProcess, AFailedRestoreRefusesStartsUntilItSucceedsAndTheMembersFileComesBack) {
  const std::string id = saveConfiguration();
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000011")));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  EXPECT_EQ(stopService(SIGKILL), 128 + SIGKILL);

  // The backup of the member's resolv.conf is damaged: the start-up restore cannot put it back.
  const auto backup = folder_ / "state" / "resolv.conf.backup";
  ASSERT_EQ(readText(backup), originalResolv_);
  std::ofstream(backup, std::ios::trunc) << "nameserver 203.0.113.66\n";
  startService();
  auto refusedReason = [&]() -> std::optional<std::int64_t> {
    try {
      testing::runAsync(io_,
                        connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000012")));
    } catch (const PlatformError& error) {
      if (!error.underlying() || error.underlying()->domain() != "TeskVPN.TunnelService") {
        return -1;
      }
      return error.underlying()->code();
    }
    return std::nullopt;
  };
  // Every start retries the restore and is refused while it fails; nothing is overwritten.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(refusedReason(), std::optional<std::int64_t>(8));
    EXPECT_EQ(status(id), disconnected);
    EXPECT_EQ(readText(backup), "nameserver 203.0.113.66\n");
  }
  // The application reads back why, as the refused attempt's stop code over the failed step.
  const auto why = lastError(id);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->domain(), "TeskVPN.OVProvider");
  EXPECT_EQ(why->code(), 5103) << *why;
  EXPECT_EQ(why->attemptID(), "0A0B0C0D-0000-4000-8000-000000000012");
  ASSERT_TRUE(why->underlying());
  EXPECT_EQ(why->underlying()->domain(), "TeskVPN.TunnelNetwork");

  // Repaired: the next start restores first, then connects; after its stop the member's own
  // file is back byte for byte.
  std::ofstream(backup, std::ios::trunc) << originalResolv_;
  EXPECT_EQ(refusedReason(), std::nullopt);
  ASSERT_EQ(waitForStatus(id, connected), connected)
      << lastError(id).value_or(PlatformError("none", 0));
  EXPECT_NE(readText(folder_ / "resolv.conf"), originalResolv_);
  testing::runAsync(io_, connection_->stop(id));
  EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
  EXPECT_EQ(readText(folder_ / "resolv.conf"), originalResolv_);
  EXPECT_EQ(networkDump(), baseline_);
  EXPECT_FALSE(std::filesystem::exists(backup));
}

// A firewall helper that hangs at the start-up restore holds no hello for long: the service
// answers while that helper is still waiting (before, the whole restore ran ahead of the first
// accept, and the hello waited for the helper's 5 s time-out, at the edge of the application's
// own 5 s limit). A start waits for the restore a moment and is refused while the helper still
// hangs; once the service has killed it at its time-out, the next start retries the restore
// (not refused on the failed first one) and connects, and its stop leaves the network as it was.
TEST_F(TunnelServiceProcess, AHelperHangingAtTheStartUpRestoreHoldsNoHello) {
  const std::string id = saveConfiguration();
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000021")));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  EXPECT_EQ(stopService(SIGKILL), 128 + SIGKILL);

  // The service again, from a folder whose firewall helper first reports its process id on one
  // FIFO and waits for a line on another before it runs the real helper; a file lets later
  // helpers straight through.
  const auto bin = folder_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_hard_link(TESK_SERVICE_BINARY, bin / "TeskVPNMacPacketTunnel");
  const auto hold = folder_ / "hold", started = folder_ / "started", go = folder_ / "go";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  struct Fifo {
    int fd;
    ~Fifo() { ::close(fd); }  // a helper still waiting reads its end and goes on
  };
  const Fifo holdEnd{::open(hold.c_str(), O_RDWR | O_CLOEXEC)};
  const Fifo startedEnd{::open(started.c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(holdEnd.fd, 0);
  ASSERT_GE(startedEnd.fd, 0);
  std::ofstream(bin / "TeskVPNNftablesTransaction")
      << "#!/bin/sh\n"
      << "[ -e " << go << " ] || { echo $$ >" << started << "; read line <" << hold << "; }\n"
      << "exec " << TESK_SERVICE_BINARY << " nftables-transaction\n";
  std::filesystem::permissions(bin / "TeskVPNNftablesTransaction",
                               std::filesystem::perms::owner_all);
  auto command = serviceCommand();
  std::replace(command.begin(), command.end(), std::string(TESK_SERVICE_BINARY),
               (bin / "TeskVPNMacPacketTunnel").string());
  // The next start's ticket is fetched now: the start must reach the service while the
  // restore's helper still hangs, well within the transaction's 5 s time-out on a busy machine.
  const auto whileItHangs = options("0A0B0C0D-0000-4000-8000-000000000022");
  std::ofstream(serviceLog(), std::ios::app).flush();
  startService(command, serviceLog().string());

  // The restore's helper has started and is still waiting, now that the hello was answered.
  pollfd reported{startedEnd.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&reported, 1, 30000), 1) << "no firewall helper at the start-up restore";
  char text[32] = {};
  ASSERT_GT(::read(startedEnd.fd, text, sizeof text - 1), 0);
  const pid_t helper = std::atoi(text);
  ASSERT_GT(helper, 0);
  EXPECT_EQ(::kill(helper, 0), 0) << "the hello was answered only after the restore's helper "
                                     "was given up";

  // A start while it hangs: refused as not restored, the attempt's code 5103.
  try {
    testing::runAsync(io_, connection_->start(id, whileItHangs));
    ADD_FAILURE() << "a start went ahead of the start-up restore";
  } catch (const PlatformError& error) {
    ASSERT_TRUE(error.underlying()) << error;
    EXPECT_EQ(error.underlying()->code(), 8) << error;
  }
  auto why = lastError(id);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->code(), 5103) << *why;
  EXPECT_EQ(why->attemptID(), "0A0B0C0D-0000-4000-8000-000000000022");

  // The helper is never let go: the service kills it at the transaction's time-out (waited for
  // through a process handle), so the first restore failed. Later helpers go straight through,
  // and the next start retries the restore at once and connects.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
  if (handle >= 0) {
    pollfd ended{handle, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 30000), 1) << "the hanging helper outlived its time-out";
    ::close(handle);
  }
  std::ofstream(go) << "";
  const auto beforeRetry = std::filesystem::file_size(serviceLog());
  try {
    testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000023")));
  } catch (const PlatformError& error) {
    // The start waits for the restore it retried only a moment (the application's own limit
    // for the reply comes first); a loaded machine may take longer, and the start is then
    // refused while the retry goes on. Once the retry has ended, the next start connects.
    // Refused as still under way, not for the first restore's failure (its reason under it).
    const auto refusal = lastError(id).value_or(PlatformError("none", 0));
    ASSERT_EQ(refusal.code(), 5103) << error;
    ASSERT_FALSE(refusal.underlying()) << "refused on the failed restore, not retried: " << error;
    ASSERT_TRUE(testing::waitForTextWhileRunning(
        service_, serviceLog(), beforeRetry,
        "Start-up restore ended: nothing of an earlier run is left", 60s))
        << "the start retried no restore: " << error << "\n"
        << readText(serviceLog()).substr(beforeRetry);
    testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000024")));
  }
  ASSERT_EQ(waitForStatus(id, connected), connected)
      << lastError(id).value_or(PlatformError("none", 0));
  testing::runAsync(io_, connection_->stop(id));
  EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
  EXPECT_EQ(readText(folder_ / "resolv.conf"), originalResolv_);
  EXPECT_EQ(networkDump(), baseline_);
}

// A retried restore held by its firewall helper holds no request: the start that retried it is
// refused after a moment while the retry goes on, another peer's hello and the status are
// answered while the helper is still held (a retry on the loop would hold them until the
// service gave that helper up), and a start that meets the retry under way is refused at once
// with 5103. Once the helper is let go, the restore ends and the next start connects. The
// helper is held by the test; the times are bench/service's service-restore-retry.
TEST_F(TunnelServiceProcess, ARetriedRestoreHeldByItsHelperHoldsNoRequest) {
  const std::string id = saveConfiguration();
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000041")));
  ASSERT_EQ(waitForStatus(id, connected), connected);
  EXPECT_EQ(stopService(SIGKILL), 128 + SIGKILL);

  // The service again, its firewall helper held: the first restore's helper is killed at its
  // time-out, so that restore fails.
  FirewallHelperHold helpers(folder_);
  ASSERT_TRUE(helpers.hold());
  firewallHelper_ = helpers.executable();
  std::ofstream(serviceLog(), std::ios::app).flush();
  auto logged = std::filesystem::file_size(serviceLog());
  const auto whileHeld = options("0A0B0C0D-0000-4000-8000-000000000042");
  const auto meetingIt = options("0A0B0C0D-0000-4000-8000-000000000043");
  startService({}, serviceLog().string());
  ASSERT_TRUE(testing::waitForTextWhileRunning(service_, serviceLog(), logged,
                                               "Start-up restore ended: starts are refused", 60s))
      << readText(serviceLog()).substr(logged);
  ASSERT_EQ(helpers.started(), 1u);

  auto refusedCode =
      [&](const platform::TunnelStartOptions& startOptions) -> std::optional<std::int64_t> {
    try {
      testing::runAsync(io_, connection_->start(id, startOptions));
    } catch (const PlatformError& error) {
      return error.underlying() ? error.underlying()->code() : -1;
    }
    return std::nullopt;
  };
  // The start retries the restore, whose helper the test holds: refused as not restored. The
  // retry goes on and reaches its helper (on a busy machine after the start's answer).
  const auto firstHelper = std::filesystem::file_size(helpers.startsFile());
  EXPECT_EQ(refusedCode(whileHeld), std::optional<std::int64_t>(8));
  ASSERT_TRUE(
      testing::waitForTextWhileRunning(service_, helpers.startsFile(), firstHelper, "\n", 60s))
      << "the start did not retry the restore";
  ASSERT_EQ(helpers.started(), 2u);
  const pid_t retryHelper = helpers.startedProcess(2);
  ASSERT_GT(retryHelper, 0);
  // Meanwhile: another peer's hello, the status, and a start that meets the retry under way.
  asio::io_context otherIo;
  const auto other = testing::connectWhenUp(otherIo, socket(), 30s);
  ASSERT_TRUE(other) << "another peer's hello was not answered";
  EXPECT_EQ(testing::runAsync(otherIo, other->status(id)), disconnected);
  EXPECT_EQ(refusedCode(meetingIt), std::optional<std::int64_t>(8));
  EXPECT_EQ(::kill(retryHelper, 0), 0)
      << "the retried restore had ended (its helper given up) before the other requests were "
         "answered";
  EXPECT_EQ(helpers.started(), 2u) << "a start that met the retry ran another";
  const auto why = lastError(id);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->code(), 5103) << *why;
  EXPECT_EQ(why->attemptID(), "0A0B0C0D-0000-4000-8000-000000000043");
  other->close();

  // Let go: the retry ends (undone, or failed when the service gave the helper up first, which
  // the next start retries with the helper free), and a start connects.
  logged = std::filesystem::file_size(serviceLog());
  ASSERT_TRUE(helpers.letGo());
  ASSERT_TRUE(testing::waitForTextWhileRunning(service_, serviceLog(), logged,
                                               "Start-up restore ended", 60s));
  if (readText(serviceLog()).find("Start-up restore ended: nothing", logged) == std::string::npos) {
    logged = std::filesystem::file_size(serviceLog());
    (void)refusedCode(options("0A0B0C0D-0000-4000-8000-000000000044"));
    ASSERT_TRUE(testing::waitForTextWhileRunning(service_, serviceLog(), logged,
                                                 "Start-up restore ended: nothing", 60s));
  }
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000045")));
  ASSERT_EQ(waitForStatus(id, connected), connected)
      << lastError(id).value_or(PlatformError("none", 0));
  testing::runAsync(io_, connection_->stop(id));
  EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
  EXPECT_EQ(networkDump(), baseline_);
}

// State files planted while the service was down: links to a FIFO and to /dev/zero where it
// reads, links to a file of someone else's where it writes its temporaries. It comes up, sets
// each aside, writes through none, and connects.
TEST_F(TunnelServiceProcess, PlantedStateFilesAreSetAsideAndTheServiceStillServes) {
  EXPECT_EQ(stopService(SIGTERM), 0);
  const auto state = folder_ / "state";
  const auto fifo = folder_ / "fifo";
  const auto victim = folder_ / "victim";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(victim) << "not yours";
  const std::vector<std::pair<std::string, std::filesystem::path>> planted = {
      {"configuration-owners.json", fifo},
      {"configurations.json", "/dev/zero"},
      {"tunnel-network.json", fifo},
  };
  for (const auto& [name, target] : planted) std::filesystem::create_symlink(target, state / name);
  for (const char* name : {"configurations.json.new", "tunnel-network.json.new"}) {
    std::filesystem::create_symlink(victim, state / name);
  }

  startServiceAndAwaitItsRestore();
  for (const auto& [name, target] : planted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::filesystem::read_symlink(state / (name + ".unreadable")), target);
  }
  const std::string id = saveConfiguration();
  EXPECT_TRUE(std::filesystem::is_regular_file(
      std::filesystem::symlink_status(state / "configurations.json")));
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000031")));
  ASSERT_EQ(waitForStatus(id, connected), connected)
      << lastError(id).value_or(PlatformError("none", 0));
  testing::runAsync(io_, connection_->stop(id));
  EXPECT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
  EXPECT_EQ(readText(victim), "not yours");
  EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
  EXPECT_EQ(networkDump(), baseline_);
}

// The state folder removed under the running service while a tunnel is up (an administrator's
// `systemctl clean` of the restore unit, which shares it, or `rm -rf`): the live tunnel stops
// cleanly, and the service makes the folder again (0700, its own) where it next writes, so the
// next save and start work without a restart of the service.
TEST_F(TunnelServiceProcess, AStateFolderRemovedUnderTheServiceIsMadeAgainAndTheNextStartConnects) {
  const std::string id = saveConfiguration();
  testing::runAsync(io_, connection_->start(id, options("0A0B0C0D-0000-4000-8000-000000000031")));
  ASSERT_EQ(waitForStatus(id, connected), connected)
      << lastError(id).value_or(PlatformError("none", 0));
  const auto state = folder_ / "state";
  ASSERT_GT(std::filesystem::remove_all(state), 0u);
  testing::runAsync(io_, connection_->stop(id));
  ASSERT_EQ(waitForStatus(id, disconnected, 15s), disconnected);
  EXPECT_EQ(networkDump(), baseline_);

  // A start with the folder still gone (it journals there first), then a save with it gone again.
  auto connectAndStop = [&](const std::string& which, const char* attempt) {
    testing::runAsync(io_, connection_->start(which, options(attempt)));
    ASSERT_EQ(waitForStatus(which, connected), connected)
        << lastError(which).value_or(PlatformError("none", 0));
    EXPECT_TRUE(std::filesystem::exists(state / "tunnel-network.json"));
    testing::runAsync(io_, connection_->stop(which));
    ASSERT_EQ(waitForStatus(which, disconnected, 15s), disconnected);
    EXPECT_FALSE(lastError(which)) << *lastError(which);
    EXPECT_EQ(networkDump(), baseline_);
  };
  connectAndStop(id, "0A0B0C0D-0000-4000-8000-000000000032");
  ASSERT_GT(std::filesystem::remove_all(state), 0u);
  const std::string saved = saveConfiguration();
  struct stat info {};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, 0u);
  connectAndStop(saved, "0A0B0C0D-0000-4000-8000-000000000033");
}

}  // namespace
}  // namespace tesk::testing
