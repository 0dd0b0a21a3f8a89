#include "TeskCore/openvpn/OVSystemTunnel.hpp"

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPlatform/network/NetlinkPathMonitor.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

namespace {

// Cancels the monitor on every way out of the wait, the unwinding of a failure included.
struct MonitorCancel {
  platform::PathMonitor& monitor;
  ~MonitorCancel() { monitor.cancel(); }
};

}  // namespace

OVSystemTunnel::OVSystemTunnel(platform::PathMonitorFactory transitionMonitors)
    : transitionMonitors_(std::move(transitionMonitors)) {
  if (!transitionMonitors_) transitionMonitors_ = platform::NetlinkPathMonitor::factory();
}

OVSystemTunnel::~OVSystemTunnel() = default;

Async<std::optional<OVTrafficSnapshot>> OVSystemTunnel::trafficSnapshot() {
  co_return std::nullopt;
}

Async<void> OVSystemTunnel::qualificationInterruptTransport() {
  throw OVFailure(OVFailure::Kind::unavailable);
  co_return;
}

Async<OVInterruption> OVSystemTunnel::interruptionReason() {
  co_return OVInterruption::blocked;
}

Async<void> OVSystemTunnel::waitForRecoveryNetwork() {
  throw OVFailure(OVFailure::Kind::unavailable);
  co_return;
}

bool OVSystemTunnel::isUsableTransitionPath(const platform::NetworkPath& path) {
  // A satisfied path has a global address on one of its interfaces, so it supports IPv4 or
  // IPv6 by construction.
  return path.satisfied && (path.uses(platform::InterfaceKind::wifi) ||
                            path.uses(platform::InterfaceKind::cellular) ||
                            path.uses(platform::InterfaceKind::wiredEthernet));
}

Async<void> OVSystemTunnel::waitForTransitionNetwork() {
  co_await checkCancellation();
  auto monitor = transitionMonitors_();
  LatestValueStream<bool> usable;
  MonitorCancel cancelOnExit{*monitor};
  monitor->start(
      "brenn.teskvpn.recovery-default-path",
      [usable](const platform::NetworkPath& path) { usable.yield(isUsableTransitionPath(path)); });
  for (;;) {
    const std::optional<bool> value = co_await usable.next();
    if (!value) throw CancellationError();
    co_await checkCancellation();
    if (*value) co_return;
  }
}

}  // namespace tesk
