/*
 * Checks that SSTPProviderRuntimeSystem hands the sink the record from SSTPNetworkSettings::make
 * on apply, and an empty optional on clear. It also checks that a settings failure stops before
 * reaching the sink, and that the sink's own error passes through unchanged.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <optional>
#include <vector>

#include "TeskCore/sstp/SSTPNetworkSettings.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPRuntimeSystem.hpp"
#include "TeskSupport/PlatformError.hpp"
#include "Testing/AsyncTesting.hpp"

namespace tesk {
namespace {

// Records each call before it may throw, so `calls` also counts failed attempts.
class RecordingSink final : public SSTPTunnelSettingsSink {
 public:
  Async<void> setTunnelNetworkSettings(std::optional<AppleTunnelSettings> settings) override {
    calls.push_back(std::move(settings));
    if (fail) throw PlatformError("tunnel", 17);
    co_return;
  }
  std::vector<std::optional<AppleTunnelSettings>> calls;
  bool fail = false;
};

TEST(SSTPProviderRuntimeSystemTest, HandsTheSettingsRecordToTheSink) {
  asio::io_context io;
  auto sink = std::make_shared<RecordingSink>();
  SSTPProviderRuntimeSystem system(sink);
  const SSTPIPCP::Configuration configuration{"10.0.0.2", "10.0.0.1", {"10.0.0.1"}};
  testing::runAsync(io, system.apply(configuration, "192.0.2.1", 1400));
  testing::runAsync(io, system.clear());
  ASSERT_EQ(sink->calls.size(), 2u);
  EXPECT_EQ(sink->calls[0], SSTPNetworkSettings::make(configuration, "192.0.2.1", 1400));
  EXPECT_EQ(sink->calls[1], std::nullopt);

  // Settings that cannot be made never reach the sink; the sink's own failure passes through.
  EXPECT_THROW(testing::runAsync(io, system.apply(configuration, "10.0.0.2", 1400)), SSTPPPPError);
  EXPECT_EQ(sink->calls.size(), 2u);
  sink->fail = true;
  // try/catch is used instead of EXPECT_THROW so the error's code can be inspected.
  try {
    testing::runAsync(io, system.clear());
    FAIL() << "cleared";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), 17);
  }
}

}  // namespace
}  // namespace tesk
