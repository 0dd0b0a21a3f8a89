// A recording stand-in for the tunnel network facade, with scriptable failures.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TeskPlatform/tunnel/TunnelNetwork.hpp"
#include "TeskPlatform/tunnel/TunnelNetworkError.hpp"

namespace tesk::testing {

// Keeps the contract's shape: apply twice without remove throws (settings, EBUSY); a failing
// apply leaves nothing applied; a failing remove keeps the state applied. Thread-safe.
class FakeTunnelNetwork final : public platform::TunnelNetwork {
 public:
  void apply(const platform::TunnelNetworkSettings& settings,
             const platform::TunnelDevice& device) override;
  void remove() override;
  platform::TunnelUndoReport restoreAtStartup() override;
  // Logs "reinstall"; puts the table back (true) while something is applied and the table was
  // taken away (takeLeakBlocking).
  bool reinstallLeakBlocking() override;
  // Logs "prepare", and "release" once the handle is dropped (it must not outlive the fake).
  std::shared_ptr<void> prepare() override;

  // The next apply / remove / restore throws this error (once).
  void failNextApply(platform::TunnelNetworkError error);
  void failNextRemove(platform::TunnelNetworkError error);
  void failNextRestore(platform::TunnelNetworkError error);
  void failNextReinstall(platform::TunnelNetworkError error);
  // Another program removed the applied leak blocking.
  void takeLeakBlocking();

  // "prepare", "apply teskvpn0", "remove", "restore", "reinstall", "release", in call order
  // (failed calls included).
  std::vector<std::string> calls() const;
  // The settings and device installed now; none when nothing is applied.
  std::optional<platform::TunnelNetworkSettings> appliedSettings() const;
  std::optional<platform::TunnelDevice> appliedDevice() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<platform::TunnelNetworkSettings> settings_;
  std::optional<platform::TunnelDevice> device_;
  std::optional<platform::TunnelNetworkError> applyFailure_;
  std::optional<platform::TunnelNetworkError> removeFailure_;
  std::optional<platform::TunnelNetworkError> restoreFailure_;
  std::optional<platform::TunnelNetworkError> reinstallFailure_;
  bool leakBlockingGone_ = false;
};

}  // namespace tesk::testing
