#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <errno.h>
#include <unistd.h>
#include <filesystem>

#include "TeskPacketTunnel/host/TunnelHost.hpp"
#include "TeskPacketTunnel/host/TunnelServiceFailure.hpp"
#include "TeskSupport/Log.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakeTunnelProvider.hpp"

namespace tesk {
namespace {

using platform::TunnelConfiguration;
using testing::FakeProviderFactory;

constexpr std::int64_t disconnected = 1, connecting = 2, connected = 3, reasserting = 4,
                       disconnecting = 5;

class TunnelHostTest : public ::testing::Test {
 protected:
  TunnelHostTest()
      : folder_(std::filesystem::temp_directory_path() /
                ("tesk-host-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    store_.emplace(folder_);
    host_ = TunnelHost::make(io_.get_executor(), *store_, providers_.factory());
    subscription_ = host_->onStatusChanged(
        [this](const std::string&, std::int64_t status) { statuses_.push_back(status); });
    TunnelConfiguration c;
    c.providerBundleIdentifier = "brenn.teskvpn.macos.zozorazudi.PacketTunnel";
    c.includeAllNetworks = true;
    c.enabled = true;
    id_ = host_->save(c).id;
  }
  ~TunnelHostTest() override { std::filesystem::remove_all(folder_); }

  platform::TunnelStartOptions options() {
    platform::TunnelStartOptions o;
    o.values.emplace("attemptID", std::string("A"));
    return o;
  }
  void settle() { testing::drain(io_); }

  // A start whose provider fails, keeps holding its runtime, and cannot clean up once.
  void startAndLeaveAKeptProvider() {
    providers_.prepare = [](auto& p) {
      p.startNow = PlatformError("TeskVPN.OVProvider", 200, std::string("A"));
      p.holdAfterFailedStart = true;
      p.cleanupFailures = 1;
    };
    host_->start(id_, options());
    settle();
  }
  testing::FakeTunnelProvider& provider(std::size_t i = 0) { return *providers_.made.at(i); }

  asio::io_context io_;
  std::filesystem::path folder_;
  std::optional<TunnelConfigurationStore> store_;
  FakeProviderFactory providers_;
  std::shared_ptr<TunnelHost> host_;
  Subscription subscription_;
  std::vector<std::int64_t> statuses_;
  std::string id_;
};

TEST_F(TunnelHostTest, StartIsConnectingBeforeItReturnsAndAStopLeavesNoError) {
  host_->start(id_, options());
  EXPECT_EQ(host_->status(id_), connecting);
  settle();
  ASSERT_EQ(providers_.made.size(), 1u);
  EXPECT_TRUE(provider().context.configuration.includeAllNetworks);
  ASSERT_TRUE(provider().receivedOptions);
  EXPECT_EQ(provider().receivedOptions->count("attemptID"), 1u);
  provider().startReply.resume(std::nullopt);
  settle();
  EXPECT_EQ(host_->status(id_), connected);

  host_->setReasserting(true);
  EXPECT_EQ(host_->status(id_), reasserting);
  host_->setReasserting(false);

  host_->stop(id_);
  settle();
  EXPECT_EQ(host_->status(id_), disconnected);
  EXPECT_EQ(provider().stopReasons, std::vector{TunnelStopReason::userInitiated});
  EXPECT_FALSE(host_->lastDisconnectError(id_));
  EXPECT_EQ(statuses_, (std::vector<std::int64_t>{connecting, connected, reasserting, connected,
                                                  disconnecting, disconnected}));
}

TEST_F(TunnelHostTest, EveryEndRunsTheProvidersStopOnceAndReplacesTheLastError) {
  // A failed start: its error is kept, the provider is stopped once.
  const PlatformError failed("TeskVPN.OVProvider", 1003, std::string("A"));
  providers_.prepare = [&](auto& p) { p.startNow = failed; };
  host_->start(id_, options());
  settle();
  EXPECT_EQ(host_->status(id_), disconnected);
  EXPECT_EQ(host_->lastDisconnectError(id_), failed);
  EXPECT_EQ(provider(0).stopReasons, std::vector{TunnelStopReason::providerFailed});

  // The provider cancels a connected tunnel: the new error replaces the old one; a stop asked for
  // while that end runs adds no second provider stop.
  providers_.prepare = [](auto& p) { p.startNow = std::optional<PlatformError>(); };
  host_->start(id_, options());
  settle();
  ASSERT_EQ(host_->status(id_), connected);
  provider(1).stopGate.emplace();
  const PlatformError lost("TeskVPN.OVProvider", 1005, std::string("A"));
  host_->cancelTunnel(lost);
  host_->stop(id_);
  settle();
  EXPECT_EQ(host_->status(id_), disconnecting);
  provider(1).stopGate->resume(true);
  settle();
  EXPECT_EQ(host_->status(id_), disconnected);
  EXPECT_EQ(host_->lastDisconnectError(id_), lost);
  EXPECT_EQ(provider(1).stopReasons.size(), 1u);

  // A stop while connecting: one provider stop; the start's own failure is not an error.
  providers_.prepare = nullptr;
  host_->start(id_, options());
  settle();
  host_->stop(id_);
  settle();
  EXPECT_EQ(host_->status(id_), disconnected);
  EXPECT_FALSE(host_->lastDisconnectError(id_));
  EXPECT_EQ(provider(2).stopReasons.size(), 1u);
}

// A start after a stop whose cleanup failed retries that cleanup first: once it works, the
// same start goes on with a provider of its own (the first start after the cause is gone
// connects); while it fails, the start ends there with the code of an earlier run's state not
// undone (5103, the one a start refused by the start-up restore gets), tagged with its attempt,
// over what the provider reported, whether or not it reported anything; the kept provider is
// neither started nor stopped again.
TEST_F(TunnelHostTest, AStartRetriesAKeptProvidersCleanupFirstAndGoesOnWhenItWorks) {
  const PlatformError cleanupFailed("TeskVPNMacPacketTunnel.OVFailure", 10);
  struct Case {
    const char* name;
    bool reported;
    PlatformError expected;
  };
  const Case cases[] = {
      {"the provider reports its failed cleanup", true,
       PlatformError("TeskVPN.OVProvider", 5103, std::string("A"), cleanupFailed)},
      {"the provider reports nothing", false,
       PlatformError("TeskVPN.OVProvider", 5103, std::string("A"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t first = providers_.made.size();
    // The start fails and the stop after it cannot clean up.
    startAndLeaveAKeptProvider();
    EXPECT_EQ(host_->status(id_), disconnected);
    EXPECT_TRUE(host_->holdsKeptProvider());
    EXPECT_EQ(provider(first).stopReasons.size(), 1u);

    // The cause is still there: no provider is made, the kept one stays kept.
    provider(first).cleanupFailures = 1;
    provider(first).reportCleanupFailure = c.reported;
    provider(first).cleanupError = cleanupFailed;
    providers_.prepare = nullptr;
    statuses_.clear();
    host_->start(id_, options());
    settle();
    EXPECT_EQ(providers_.made.size(), first + 1);
    EXPECT_EQ(host_->lastDisconnectError(id_), c.expected)
        << host_->lastDisconnectError(id_).value_or(PlatformError("none", 0));
    EXPECT_EQ(host_->status(id_), disconnected);
    EXPECT_EQ(statuses_, (std::vector<std::int64_t>{connecting, disconnected}));
    EXPECT_TRUE(host_->holdsKeptProvider());
    EXPECT_EQ(provider(first).starts, 1);
    EXPECT_EQ(provider(first).stopReasons.size(), 2u);

    // The cause is gone: this very start cleans up and connects on a new provider.
    host_->start(id_, options());
    EXPECT_EQ(host_->status(id_), connecting);
    settle();
    EXPECT_FALSE(host_->holdsKeptProvider());
    ASSERT_EQ(providers_.made.size(), first + 2);
    EXPECT_FALSE(provider(first).held);
    EXPECT_EQ(provider(first + 1).starts, 1);
    provider(first + 1).startReply.resume(std::nullopt);
    settle();
    EXPECT_EQ(host_->status(id_), connected);
    host_->stop(id_);
    settle();
    EXPECT_EQ(host_->status(id_), disconnected);
    EXPECT_FALSE(host_->lastDisconnectError(id_));
  }
}

// A start that fails and whose stop then cannot clean up ends with the start's own code: the
// stop's failure does not replace it.
TEST_F(TunnelHostTest, AFailedStartKeepsItsCodeWhenItsStopCannotCleanUp) {
  const PlatformError failed("TeskVPN.OVProvider", 5010, std::string("A"));
  providers_.prepare = [&](auto& p) {
    p.startNow = failed;
    p.holdAfterFailedStart = true;
    p.cleanupFailures = 1;
    p.reportCleanupFailure = true;
    p.cleanupError = PlatformError("TeskVPNMacPacketTunnel.OVFailure", 10);
  };
  host_->start(id_, options());
  settle();
  EXPECT_EQ(host_->status(id_), disconnected);
  EXPECT_TRUE(host_->holdsKeptProvider());
  EXPECT_EQ(host_->lastDisconnectError(id_), failed)
      << host_->lastDisconnectError(id_).value_or(PlatformError("none", 0));
  host_->stop(id_);
  settle();
  EXPECT_FALSE(host_->holdsKeptProvider());
}

// A stop asked for while a start retries a kept provider's cleanup: one stop of the kept
// provider at a time, and no new provider.
TEST_F(TunnelHostTest, AStopDuringAKeptProvidersRetryEndsTheStartThere) {
  startAndLeaveAKeptProvider();
  ASSERT_TRUE(host_->holdsKeptProvider());
  providers_.prepare = nullptr;
  provider(0).stopGate.emplace();
  host_->start(id_, options());
  settle();
  host_->stop(id_);
  settle();
  EXPECT_EQ(provider(0).stopReasons.size(), 2u);  // only the retry so far
  provider(0).stopGate->resume(true);
  provider(0).stopGate.reset();
  settle();
  EXPECT_EQ(providers_.made.size(), 1u);
  EXPECT_EQ(host_->status(id_), disconnected);
  EXPECT_FALSE(host_->holdsKeptProvider());
}

TEST_F(TunnelHostTest, AStopRequestRetriesAKeptProvidersCleanup) {
  startAndLeaveAKeptProvider();
  ASSERT_TRUE(host_->holdsKeptProvider());
  host_->stop(id_);
  settle();
  EXPECT_EQ(provider(0).stopReasons.size(), 2u);
  EXPECT_FALSE(host_->holdsKeptProvider());
  EXPECT_EQ(host_->status(id_), disconnected);
}

TEST_F(TunnelHostTest, ACleanupFailureDuringAStopIsTheLastError) {
  for (TunnelStopReason reason :
       {TunnelStopReason::userInitiated, TunnelStopReason::serviceShutdown}) {
    SCOPED_TRACE(static_cast<long>(reason));
    const std::size_t index = providers_.made.size();
    providers_.prepare = [](auto& p) {
      p.startNow = std::optional<PlatformError>();
      p.cleanupFailures = 1;
      p.reportCleanupFailure = true;
    };
    host_->start(id_, options());
    settle();
    ASSERT_EQ(host_->status(id_), connected);
    if (reason == TunnelStopReason::userInitiated) {
      host_->stop(id_);
      settle();
    } else {
      testing::runAsync(io_, host_->shutdown());
    }
    EXPECT_EQ(host_->status(id_), disconnected);
    EXPECT_EQ(host_->lastDisconnectError(id_), provider(index).cleanupError);
    // A later stop request retries the kept provider's cleanup, which now succeeds.
    if (host_->holdsKeptProvider()) {
      host_->stop(id_);
      settle();
    }
    EXPECT_FALSE(host_->holdsKeptProvider());
  }
}

TEST_F(TunnelHostTest, RefusedStartsCarryTheirReasonAndChangeNothing) {
  TunnelConfiguration disabled = store_->configurations().front();
  disabled.id.clear();
  disabled.enabled = false;
  const std::string disabledID = host_->save(disabled).id;
  TunnelConfiguration other = store_->configurations().front();
  other.id.clear();
  const std::string otherID = host_->save(other).id;

  auto refusedWith = [&](const std::string& id) -> std::optional<std::int64_t> {
    try {
      host_->start(id, options());
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain(), ovFailureDomain);
      EXPECT_EQ(error.code(), 8);
      return error.underlying() ? error.underlying()->code() : -1;
    }
    return std::nullopt;
  };
  EXPECT_EQ(refusedWith("no-such-id"), 1);
  EXPECT_EQ(refusedWith(disabledID), 2);
  ASSERT_EQ(refusedWith(id_), std::nullopt);
  EXPECT_EQ(refusedWith(id_), 3);
  EXPECT_EQ(refusedWith(otherID), 4);
  EXPECT_THROW(host_->remove(id_), PlatformError);
  settle();
  EXPECT_EQ(providers_.made.size(), 1u);
  EXPECT_EQ(host_->status(otherID), disconnected);
  EXPECT_EQ(host_->status("no-such-id"), 0);
  host_->stop(id_);
  settle();
}

TEST_F(TunnelHostTest, MessagesReachOnlyTheActiveProviderAndShutdownStopsIt) {
  auto message = [&](std::string id) {
    return testing::runAsync(io_, host_->providerMessage(id, "m"));
  };
  EXPECT_EQ(message(id_), std::nullopt);
  providers_.prepare = [](auto& p) { p.startNow = std::optional<PlatformError>(); };
  host_->start(id_, options());
  settle();
  EXPECT_EQ(message(id_), "echo:m");
  EXPECT_EQ(message("other"), std::nullopt);
  testing::runAsync(io_, host_->shutdown());
  EXPECT_EQ(host_->status(id_), disconnected);
  EXPECT_EQ(provider().stopReasons, std::vector{TunnelStopReason::serviceShutdown});
  EXPECT_FALSE(host_->lastDisconnectError(id_));
}

TEST_F(TunnelHostTest, StartsAreRefusedWhileTheStartPreconditionFails) {
  int checks = 0;
  bool restored = false;
  host_->setStartPrecondition([&]() -> std::optional<PlatformError> {
    ++checks;
    if (restored) return std::nullopt;
    return PlatformError(
        "TeskVPN.OVProvider", 5102, std::nullopt,
        PlatformError("TeskVPN.TunnelNetwork", 11, std::nullopt, PlatformError("POSIX", EPERM)));
  });
  std::vector<std::string> errorLines;
  try {
    const LogCaptureSink capture([&](const LogLine& line) {
      if (line.level == LogLevel::error) errorLines.push_back(line.message);
    });
    host_->start(id_, options());
    ADD_FAILURE() << "started";
  } catch (const PlatformError& error) {
    // One line says why.
    EXPECT_EQ(errorLines.size(), 1u);
    ASSERT_TRUE(error.underlying());
    EXPECT_EQ(error.underlying()->domain(), tunnelServiceDomain);
    EXPECT_EQ(error.underlying()->code(),
              static_cast<std::int64_t>(TunnelServiceRefusal::networkNotRestored));
    // The reason goes with the refusal.
    ASSERT_TRUE(error.underlying()->underlying());
    EXPECT_EQ(error.underlying()->underlying()->code(), 5102);
  }
  // ... and the application reads it back as this attempt's stop code.
  const auto last = host_->lastDisconnectError(id_);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->domain(), "TeskVPN.OVProvider");
  EXPECT_EQ(last->code(), 5102);
  EXPECT_EQ(last->attemptID(), std::optional<std::string>("A"));
  ASSERT_TRUE(last->underlying());
  EXPECT_EQ(last->underlying()->domain(), "TeskVPN.TunnelNetwork");
  EXPECT_EQ(host_->status(id_), disconnected);
  EXPECT_TRUE(providers_.made.empty());
  EXPECT_TRUE(statuses_.empty());
  restored = true;  // the retried restore succeeds
  host_->start(id_, options());
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(host_->status(id_), connecting);
  host_->stop(id_);
  settle();
}

// The preparation runs only before a start that would check the precondition, and the start's
// checks come after it: a start it readied goes on; with a tunnel up, or for an unknown
// configuration, nothing is prepared (the service's restore must never run beside a tunnel).
TEST_F(TunnelHostTest, AStartIsPreparedOnlyWhenItWouldCheckThePreconditionAndCheckedAfter) {
  bool restored = false;
  int prepared = 0;
  host_->setStartPrecondition([&]() -> std::optional<PlatformError> {
    if (restored) return std::nullopt;
    return PlatformError("TeskVPN.OVProvider", 5103);
  });
  host_->setStartPreparation([&]() -> Async<void> {
    ++prepared;
    restored = true;  // the retried restore succeeds
    co_return;
  });
  testing::runAsync(io_, host_->startPrepared(id_, options()));
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(host_->status(id_), connecting);
  settle();
  EXPECT_THROW(testing::runAsync(io_, host_->startPrepared(id_, options())), PlatformError);
  EXPECT_THROW(testing::runAsync(io_, host_->startPrepared("unknown", options())), PlatformError);
  EXPECT_EQ(prepared, 1) << "a restore was prepared beside a live tunnel";
  host_->stop(id_);
  settle();
  EXPECT_EQ(host_->status(id_), disconnected);
}

// A start the system refuses a resource (no thread could be made for its engine) ends as a plain
// failure with the system's error under it, and the log says why.
TEST_F(TunnelHostTest, AStartTheSystemRefusesAThreadSaysWhy) {
  providers_.prepare = [](auto& p) {
    p.systemRefusal = std::make_error_code(std::errc::resource_unavailable_try_again);
  };
  std::vector<std::string> errorLines;
  {
    const LogCaptureSink capture([&](const LogLine& line) {
      if (line.level == LogLevel::error) errorLines.push_back(line.message);
    });
    host_->start(id_, options());
    settle();
  }
  EXPECT_EQ(host_->status(id_), disconnected);
  const auto last = host_->lastDisconnectError(id_);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->domain(), ovFailureDomain);
  EXPECT_EQ(last->code(), 8);
  ASSERT_TRUE(last->underlying());
  EXPECT_EQ(last->underlying()->code(), EAGAIN);
  ASSERT_EQ(errorLines.size(), 1u);
  EXPECT_NE(errorLines.front().find("Tunnel start failed"), std::string::npos)
      << errorLines.front();
}

// A stop that comes while a start waits for the retried restore ends that start there: no
// provider is made and the tunnel stays down, also once the restore has succeeded. The control:
// the same held wait without a stop goes on to the start.
TEST_F(TunnelHostTest, AStopWhileAStartWaitsForTheRestoreLeavesNoTunnel) {
  bool restored = false;
  host_->setStartPrecondition([&]() -> std::optional<PlatformError> {
    if (restored) return std::nullopt;
    return PlatformError("TeskVPN.OVProvider", 5103);
  });
  // The retried restore holds the start until the test lets it go.
  asio::steady_timer held(io_, std::chrono::hours(1));
  host_->setStartPreparation([&]() -> Async<void> {
    std::error_code ended;
    co_await held.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    restored = true;
  });
  for (const bool stopMeanwhile : {false, true}) {
    SCOPED_TRACE(stopMeanwhile ? "a stop during the wait" : "no stop during the wait");
    held.expires_after(std::chrono::hours(1));
    restored = false;
    const TaskHandle<void> start = spawn(io_.get_executor(), host_->startPrepared(id_, options()));
    settle();
    ASSERT_FALSE(start.done()) << "the start did not wait for the restore";
    if (stopMeanwhile) host_->stop(id_);
    held.cancel();
    settle();
    ASSERT_TRUE(start.done());
    if (!stopMeanwhile) {
      EXPECT_FALSE(start.error());
      EXPECT_EQ(host_->status(id_), connecting);
      ASSERT_EQ(providers_.made.size(), 1u);
      host_->stop(id_);
      settle();
      ASSERT_EQ(host_->status(id_), disconnected);
      continue;
    }
    ASSERT_TRUE(start.error()) << "the start went on after the stop";
    try {
      std::rethrow_exception(start.error());
    } catch (const PlatformError& error) {
      ASSERT_TRUE(error.underlying());
      EXPECT_EQ(error.underlying()->code(),
                static_cast<std::int64_t>(TunnelServiceRefusal::stoppedBeforeStart));
    } catch (...) {
      ADD_FAILURE() << "the start was not refused";
    }
    EXPECT_EQ(providers_.made.size(), 1u) << "a provider was made after the stop";
    EXPECT_EQ(host_->status(id_), disconnected);
  }
}

}  // namespace
}  // namespace tesk
