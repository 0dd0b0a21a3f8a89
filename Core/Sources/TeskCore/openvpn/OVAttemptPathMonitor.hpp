// Watches the physical network during a connection sequence and says once when it changed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "TeskCore/openvpn/OVAttemptPathPolicy.hpp"
#include "TeskPlatform/network/PathMonitor.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// The role the application model watches the network through; both calls on the main thread.
class OVAttemptPathWatching {
 public:
  virtual ~OVAttemptPathWatching() = default;
  // Stops any earlier watch and begins a fresh one; `changed` runs on the main thread at most
  // once per start, when a usable path over other interface kinds than the first usable one
  // appears.
  virtual void start(std::function<void()> changed) = 0;
  // No callback of the current watch is delivered afterwards.
  virtual void stop() = 0;
};

// The watcher over a platform path monitor. Main-thread object; own it with std::shared_ptr
// (path updates reach it through a weak reference). Path updates arrive on the monitor's thread
// "brenn.teskvpn.ov.attempt-path" and are handed to `executor`; there, an update of an earlier
// run (the generation changed) is dropped.
class OVAttemptPathMonitor : public OVAttemptPathWatching,
                             public std::enable_shared_from_this<OVAttemptPathMonitor> {
 public:
  // `monitors` makes the platform monitor of each run; empty means the machine's (netlink) one.
  explicit OVAttemptPathMonitor(Executor executor, platform::PathMonitorFactory monitors = {});
  ~OVAttemptPathMonitor() override;  // cancels a running monitor

  void start(std::function<void()> changed) override;
  void stop() override;

  const OVAttemptPathPolicy& policy() const { return policy_; }

 private:
  void deliver(const std::string& run, bool available,
               const OVNetworkChangePolicy::Interfaces& interfaces,
               const std::function<void()>& changed);

  Executor executor_;
  platform::PathMonitorFactory monitors_;
  std::unique_ptr<platform::PathMonitor> monitor_;
  std::string generation_;
  OVAttemptPathPolicy policy_;
};

}  // namespace tesk
