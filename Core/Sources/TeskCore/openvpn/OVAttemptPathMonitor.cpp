/*
 * Runs one platform path monitor per start and forwards its updates to the main-thread executor.
 * Each run is tagged with a generation string that stop replaces, so updates posted by an earlier
 * run are dropped on arrival. deliver feeds them to the policy and stops the watch before calling
 * back.
 */
#include "TeskCore/openvpn/OVAttemptPathMonitor.hpp"

#include <asio/post.hpp>

#include "TeskPlatform/network/NetlinkPathMonitor.hpp"
#include "TeskSupport/Crypto.hpp"

namespace tesk {

OVAttemptPathMonitor::OVAttemptPathMonitor(Executor executor, platform::PathMonitorFactory monitors)
    : executor_(std::move(executor)),
      monitors_(std::move(monitors)),
      generation_(crypto::uuidString()) {
  // An empty factory falls back to the netlink monitor, so monitors_ is always callable.
  if (!monitors_) monitors_ = platform::NetlinkPathMonitor::factory();
}

OVAttemptPathMonitor::~OVAttemptPathMonitor() {
  if (monitor_) monitor_->cancel();
}

void OVAttemptPathMonitor::start(std::function<void()> changed) {
  // Stopping first changes the generation, so updates still queued from the previous run are
  // discarded.
  stop();
  // A fresh policy learns a new baseline for this run.
  policy_ = OVAttemptPathPolicy{};
  const std::string run = generation_;
  monitor_ = monitors_();
  // The weak reference lets updates arrive after this object is gone without touching it.
  std::weak_ptr<OVAttemptPathMonitor> weak = weak_from_this();
  auto executor = executor_;
  monitor_->start("brenn.teskvpn.ov.attempt-path", [weak, run, changed,
                                                    executor](const platform::NetworkPath& path) {
    // On the monitor's thread: compute the two values, do the rest on the main
    // thread.
    const bool available = path.satisfied;
    // Path data is reduced on the monitor thread so that only plain values cross to the executor.
    auto interfaces = OVNetworkChangePolicy::interfacesOf(path);
    asio::post(executor, [weak, run, changed, available, interfaces = std::move(interfaces)] {
      if (auto self = weak.lock()) self->deliver(run, available, interfaces, changed);
    });
  });
}

void OVAttemptPathMonitor::deliver(const std::string& run, bool available,
                                   const OVNetworkChangePolicy::Interfaces& interfaces,
                                   const std::function<void()>& changed) {
  // An update posted before the last stop or start belongs to an old run and is ignored.
  if (run != generation_) return;
  if (!policy_.observe(available, interfaces)) return;
  // Stopping before the callback guarantees at most one call per run and lets the callback start a
  // new watch.
  stop();
  if (changed) changed();
}

void OVAttemptPathMonitor::stop() {
  // A new generation invalidates every update already posted for the old monitor.
  generation_ = crypto::uuidString();
  if (monitor_) {
    monitor_->cancel();
    monitor_.reset();
  }
}

}  // namespace tesk
