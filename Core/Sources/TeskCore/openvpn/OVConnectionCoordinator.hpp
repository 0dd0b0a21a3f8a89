// The one object through which the application connects and disconnects the VPN: one attempt at
// a time, cleanup after every failure, and watching the connected tunnel.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "TeskCore/openvpn/OVInterruption.hpp"
#include "TeskCore/openvpn/OVSystemStatus.hpp"
#include "TeskCore/openvpn/OVSystemTunnel.hpp"
#include "TeskCore/openvpn/OVTicketLease.hpp"
#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

// The caller's action that obtains a single-use ticket for one server; runs on the main thread.
using OVAdmission = std::function<Async<std::shared_ptr<OVTicketLease>>()>;

// Main-thread object: every call, callback and task runs on `executor`. Own it with
// std::shared_ptr (its tasks hold it weakly; a running connect or disconnect keeps it alive until
// it returns). `clock` must outlive the coordinator and every task it started.
//
// Errors of the tunnel and the admission pass through unchanged, except: a refused call fails
// with OVFailure unavailable, and a stop that fails during cleanup becomes OVFailure
// cleanupFailed (state cleanupRequired).
class OVConnectionCoordinator : public std::enable_shared_from_this<OVConnectionCoordinator> {
 public:
  enum class State { idle, connecting, connected, stopping, cleanupRequired };

  OVConnectionCoordinator(Executor executor, Clock& clock, std::shared_ptr<OVSystemTunnel> tunnel);
  ~OVConnectionCoordinator();  // cancels the status observation
  OVConnectionCoordinator(const OVConnectionCoordinator&) = delete;
  OVConnectionCoordinator& operator=(const OVConnectionCoordinator&) = delete;

  State state() const { return state_; }

  // Called right after every assignment of the state, also one that writes the value held.
  std::function<void(State)> onStateChange;
  // Called once when a connected tunnel went down by itself and was stopped cleanly, after the
  // state became idle. While empty, such a drop moves straight to idle without a stop.
  std::function<void(OVInterruption)> onUnexpectedDisconnection;

  // Only from idle (else OVFailure unavailable, nothing changes): prepare, run `admission` once,
  // start the tunnel with the lease, then watch it. On any failure or cancellation the lease is
  // emptied and the tunnel is stopped (out of the caller's cancellation) before the failure is
  // rethrown unchanged (a cancellation as CancellationError); a failing stop gives cleanupFailed.
  Async<void> connect(OVAdmission admission);

  // connect() cut off after `seconds` (finite, above 0, at most 15; otherwise
  // connectionAttemptTimedOut without touching anything). A connect that succeeds too late is
  // disconnected and reported as connectionAttemptTimedOut. Failures, in this order:
  // cleanupFailed when the state is cleanupRequired; the caller's cancellation (after a
  // disconnect when connected); connectionAttemptTimedOut when the time ran out and the failure
  // is a cancellation, a cancelled HTTPS request or transient; otherwise the failure unchanged.
  Async<void> connectWithinBudget(double seconds, OVAdmission admission);

  // Nothing from idle; OVFailure unavailable while connecting or stopping; otherwise ends the
  // observation and stops the tunnel out of the caller's cancellation (cleanupFailed and state
  // cleanupRequired when the stop fails).
  Async<void> disconnect();

  // Forwarders to the tunnel. qualificationInterruptTransport() only while connected (else
  // OVFailure unavailable); the others in every state.
  Async<std::optional<OVTrafficSnapshot>> trafficSnapshot();
  Async<void> qualificationInterruptTransport();
  Async<void> waitForRecoveryNetwork();
  Async<void> waitForTransitionNetwork();

 private:
  void setState(State state);
  Async<void> cleanUpFailedConnect(std::exception_ptr failure);
  void observeConnectedTunnel();
  void endObservation();
  static Async<void> observe(std::weak_ptr<OVConnectionCoordinator> weak,
                             LatestValueStream<OVSystemStatus> stream, std::string observation,
                             Executor executor, Clock& clock);
  static Async<void> verifyReassertedTunnel(std::weak_ptr<OVConnectionCoordinator> weak,
                                            std::string observation, Clock& clock);

  Executor executor_;
  Clock& clock_;
  State state_ = State::idle;
  TaskHandle<void> statusTask_;
  std::string observationID_;
  std::shared_ptr<OVSystemTunnel> tunnel_;
};

const char* name(OVConnectionCoordinator::State state) noexcept;
std::ostream& operator<<(std::ostream& os, OVConnectionCoordinator::State state);

}  // namespace tesk
