// The application side's one port to the system's VPN facility: prepare, start, stop and follow
// the tunnel, and ask about its traffic and why it went down.
#pragma once

#include <memory>
#include <optional>

#include "TeskCore/openvpn/OVInterruption.hpp"
#include "TeskCore/openvpn/OVSystemStatus.hpp"
#include "TeskCore/openvpn/OVTicketLease.hpp"
#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"
#include "TeskPlatform/network/PathMonitor.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/LatestValueStream.hpp"

namespace tesk {

// Implementations are shared objects (held by std::shared_ptr), confined to the main thread:
// every operation is called there and completes there. Operations 1 to 4 must be provided; the
// others have the defaults documented below.
class OVSystemTunnel {
 public:
  // `transitionMonitors` makes the path monitor of the default waitForTransitionNetwork();
  // empty means the machine's own (netlink) monitor.
  explicit OVSystemTunnel(platform::PathMonitorFactory transitionMonitors = {});
  virtual ~OVSystemTunnel();
  OVSystemTunnel(const OVSystemTunnel&) = delete;
  OVSystemTunnel& operator=(const OVSystemTunnel&) = delete;

  // 1. A new, independent stream of statuses: the current one soon after the call, then one per
  // change (a value may repeat). It may end. A consumer cancelled while reading ends its read at
  // once.
  virtual LatestValueStream<OVSystemStatus> statuses() = 0;

  // 2. Makes the system's VPN configuration ready for a start (this application's single
  // configuration exists, is saved and idle). Throws when it cannot.
  virtual Async<void> prepare() = 0;

  // 3. Starts the tunnel with the material of the single-use `lease` and returns once the system
  // reports it connected. Takes the material out of the lease (a used lease fails with
  // OVFailure ticketAlreadyUsed, an expired one with expiredTicket). Throws when the tunnel does
  // not come up; a cancelled caller makes it stop what it started before it throws.
  virtual Async<void> start(std::shared_ptr<OVTicketLease> lease) = 0;

  // 4. Stops the tunnel and returns once the system reports it down (disconnected or invalid).
  // Throws when that cannot be confirmed (callers treat the tunnel as still needing cleanup).
  virtual Async<void> stop() = 0;

  // 5. The current attempt's counters, or none when they cannot be had. Never throws.
  // Default: none.
  virtual Async<std::optional<OVTrafficSnapshot>> trafficSnapshot();

  // 6. Asks the tunnel to drop its transport for a transport-fault test. Default: throws
  // OVFailure unavailable.
  virtual Async<void> qualificationInterruptTransport();

  // 7. Why the current attempt's tunnel went down. Never throws. Default: blocked.
  virtual Async<OVInterruption> interruptionReason();

  // 8. Waits until the physical network is usable again for a recovery attempt. Default: throws
  // OVFailure unavailable.
  virtual Async<void> waitForRecoveryNetwork();

  // 9. Waits, without a time limit, until a usable path exists: satisfied and over a Wi-Fi,
  // cellular or wired interface. Throws CancellationError when the caller is cancelled (also
  // when already cancelled on entry) or the monitor's reports end. Default: one path monitor of
  // its own per call, on the thread "brenn.teskvpn.recovery-default-path", cancelled on every
  // way out.
  virtual Async<void> waitForTransitionNetwork();

  // The usability test of the default transition wait.
  static bool isUsableTransitionPath(const platform::NetworkPath& path);

 private:
  platform::PathMonitorFactory transitionMonitors_;
};

}  // namespace tesk
