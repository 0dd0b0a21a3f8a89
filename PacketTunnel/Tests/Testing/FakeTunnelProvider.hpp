// A provider whose start, stop and cleanup the test scripts; records what the host asked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "TeskPacketTunnel/host/TunnelProvider.hpp"
#include "TeskSupport/OneShot.hpp"

namespace tesk::testing {

class FakeTunnelProvider : public TunnelProvider {
 public:
  explicit FakeTunnelProvider(TunnelProviderContext context) : context(std::move(context)) {}

  // The test resumes `startReply` (none = success) unless `startNow` already says how it ends.
  Async<void> startTunnel(std::optional<OVStartOptions::Dictionary> options) override {
    ++starts;
    receivedOptions = options;
    if (systemRefusal) throw std::system_error(*systemRefusal, "thread");
    if (refuseWhileHeld && held) throw refusalError;
    held = true;
    std::optional<PlatformError> outcome;
    if (startNow) {
      outcome = *startNow;
    } else {
      outcome = co_await startReply.wait();
    }
    if (outcome) {
      held = holdAfterFailedStart;
      throw *outcome;
    }
  }

  Async<void> stopTunnel(TunnelStopReason reason) override {
    stopReasons.push_back(reason);
    // A stop during a start ends that start, as a runtime's stop ends its run.
    startReply.resume(stopError);
    if (stopGate) co_await stopGate->wait();
    held = cleanupFailures > 0;
    if (cleanupFailures > 0) {
      --cleanupFailures;
      // As the real provider does: a stop that cannot clean up says so to its host.
      if (auto host = context.host.lock(); host && reportCleanupFailure) {
        host->cancelTunnel(cleanupError);
      }
    }
  }

  Async<std::optional<std::string>> handleAppMessage(std::string message) override {
    if (messageGate) co_await messageGate->wait();
    co_return "echo:" + message;
  }

  bool holdsRuntime() const override { return held; }

  TunnelProviderContext context;
  int starts = 0;
  std::optional<OVStartOptions::Dictionary> receivedOptions;
  OneShot<std::optional<PlatformError>> startReply;
  std::optional<std::optional<PlatformError>> startNow;
  std::vector<TunnelStopReason> stopReasons;
  std::optional<OneShot<bool>> stopGate;
  std::optional<OneShot<bool>> messageGate;
  PlatformError stopError{"TeskVPN.OVProvider", 109};
  PlatformError refusalError{"TeskVPNMacPacketTunnel.OVFailure", 8};
  bool refuseWhileHeld = true;
  bool holdAfterFailedStart = false;
  int cleanupFailures = 0;  // stops that leave the runtime held
  bool reportCleanupFailure = false;
  PlatformError cleanupError{"TeskVPNMacPacketTunnel.OVFailure", 9};
  bool held = false;
  // What the system refuses the start (no thread for the engine, say), thrown before it holds
  // anything.
  std::optional<std::error_code> systemRefusal;
};

// Makes FakeTunnelProviders and keeps every one it made.
struct FakeProviderFactory {
  std::vector<std::shared_ptr<FakeTunnelProvider>> made;
  std::function<void(FakeTunnelProvider&)> prepare;

  TunnelProviderFactory factory() {
    return [this](const TunnelProviderContext& context) {
      auto provider = std::make_shared<FakeTunnelProvider>(context);
      if (prepare) prepare(*provider);
      made.push_back(provider);
      return provider;
    };
  }
};

}  // namespace tesk::testing
