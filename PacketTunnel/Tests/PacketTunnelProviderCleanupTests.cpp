// A stop whose cleanup fails: the runtime kept until a later stop succeeds, and the starts over it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "PacketTunnelProviderFixture.hpp"
#include "TeskPacketTunnel/host/TunnelHost.hpp"
#include "Testing/AsyncTesting.hpp"

namespace tesk::testing {
namespace {

TEST_F(PacketTunnelProviderTest, AnUnconfirmedCleanupKeepsTheRuntimeUntilALaterStopSucceeds) {
  auto p = provider();
  ASSERT_FALSE(start(p));
  // The run's own cleanup and the stop's retry both fail.
  network_.failures = 2;
  testing::runAsync(io_, p->stopTunnel(TunnelStopReason::userInitiated));
  EXPECT_TRUE(p->holdsRuntime());
  ASSERT_EQ(host_->cancels.size(), 1u);
  EXPECT_EQ(host_->cancels.front(), PlatformError("TeskVPNMacPacketTunnel.OVFailure", 10));
  EXPECT_EQ(start(p), PlatformError("TeskVPNMacPacketTunnel.OVFailure", 8));
  EXPECT_FALSE(flow_->closed());

  testing::runAsync(io_, p->stopTunnel(TunnelStopReason::userInitiated));
  EXPECT_FALSE(p->holdsRuntime());
  EXPECT_FALSE(network_.appliedSettings());
  EXPECT_TRUE(flow_->closed());
}

// The service's host over real providers: after a stop whose cleanup failed (which says so with
// cleanupFailed), a start while the cleanup still fails ends as a start refused over an earlier
// run's state (5103, with its attempt id), not with the stop's code; the first start after the
// cause is gone connects.
TEST_F(PacketTunnelProviderTest, AStartOverACleanupThatStillFailsEndsWith5103) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("tesk-provider-host-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() { std::filesystem::remove_all(folder); }
  } cleanup{folder};
  std::optional<TunnelConfigurationStore> store(std::in_place, folder);
  auto host = TunnelHost::make(io_.get_executor(), *store, [this](const TunnelProviderContext& c) {
    return PacketTunnelProvider::make(c, dependencies());
  });
  const std::string id = host->save(configuration_).id;
  const auto startOptions = [](const std::string& attemptID) {
    platform::TunnelStartOptions out;
    for (const auto& [key, value] : options(attemptID)) {
      if (const auto* data = std::get_if<OVStartOptions::Data>(&value)) {
        out.values.emplace(key, platform::TunnelOptionData{data->bytes});
      } else {
        out.values.emplace(key, std::get<std::string>(value));
      }
    }
    return out;
  };
  constexpr std::int64_t disconnected = 1, connected = 3;

  host->start(id, startOptions("A"));
  ASSERT_TRUE(runUntil([&] { return host->status(id) == connected; }));
  // The run's own cleanup and the stop's retry both fail: the stop says so.
  network_.failures = 2;
  host->stop(id);
  ASSERT_TRUE(runUntil([&] { return host->status(id) == disconnected; }));
  EXPECT_EQ(host->lastDisconnectError(id), PlatformError("TeskVPNMacPacketTunnel.OVFailure", 10));
  ASSERT_TRUE(host->holdsKeptProvider());

  // Still failing: the next start ends with 5103 for its own attempt.
  network_.failures = 1000;
  host->start(id, startOptions("B"));
  ASSERT_TRUE(runUntil([&] { return host->status(id) == disconnected; }));
  testing::drain(io_);
  const auto error = host->lastDisconnectError(id);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "TeskVPN.OVProvider") << *error;
  EXPECT_EQ(error->code(), 5103) << *error;
  EXPECT_EQ(error->attemptID(), std::optional<std::string>("B"));
  EXPECT_TRUE(host->holdsKeptProvider());
  EXPECT_TRUE(network_.appliedSettings());

  // The cause is gone: the next start cleans up and connects.
  network_.failures = 0;
  host->start(id, startOptions("C"));
  ASSERT_TRUE(runUntil([&] { return host->status(id) == connected; }));
  EXPECT_FALSE(host->holdsKeptProvider());
  host->stop(id);
  ASSERT_TRUE(runUntil([&] { return host->status(id) == disconnected; }));
  testing::drain(io_);
  EXPECT_FALSE(host->lastDisconnectError(id));
  EXPECT_FALSE(network_.appliedSettings());
  host.reset();
  testing::drain(io_);
}

}  // namespace
}  // namespace tesk::testing
