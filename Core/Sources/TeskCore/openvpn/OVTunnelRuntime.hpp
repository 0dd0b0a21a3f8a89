// The tunnel service's state machine for one OpenVPN connection: engine run, plan, stop, cleanup.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "TeskCore/openvpn/EngineCallbackGate.hpp"
#include "TeskCore/openvpn/OVEngineDriver.hpp"
#include "TeskCore/openvpn/OVMaterial.hpp"
#include "TeskCore/openvpn/OVTunnelSystem.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/OneShot.hpp"
#include "TeskSupport/Published.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

// Serves exactly one start. Confined to its executor (the service's main thread): every call and
// every state change happens there; the engine's callbacks reach it only as tasks posted there
// (through an EngineCallbackGate). Create with make(); the gate, the worker and the cancellation
// handler hold it weakly. Releasing it while a run is under way cancels the gate (a waiting
// establish gets -1 at once), stops the engine and ends a pending start() with
// CancellationError; the tunnel system is then not closed, so owners run finishSystemStop()
// before they let go.
class OVTunnelRuntime : public std::enable_shared_from_this<OVTunnelRuntime> {
 public:
  enum class State { idle, connecting, connected, stopping, failed, cleanupRequired };

  // Why a run failed; the service adds the number to 100 to form its start-failure code.
  enum class FailureStage : int {
    none = 0,
    engineConfiguration = 1,   // native engine code 1: the engine instance was not created
    engineSession = 2,         // any other engine failure, or an `error` event
    planValidation = 3,        // the plan did not decode or broke a limit
    platformInstallation = 4,  // the tunnel system failed to install the plan
    callbackOrder = 5,         // `connected` before the plan was installed, or when not connecting
    cleanup = 6,               // the engine instance was not released
    engineReconnect = 7,
    engineDisconnect = 8,
    engineCancelled = 9,  // the run ended by a stop and nothing else was recorded
    expiredMaterial = 10,
    engineReturned = 11,  // the run returned without failure and nothing else was recorded
  };
  // The stage for a raw number; none outside 0...11.
  static std::optional<FailureStage> failureStage(std::int64_t raw);

  static std::shared_ptr<OVTunnelRuntime> make(
      Executor executor, std::shared_ptr<OVEngineDriver> driver,
      std::shared_ptr<OVTunnelSystem> system, const Clock& clock = SystemClock::shared(),
      std::chrono::steady_clock::duration establishWait = EngineCallbackGate::establishWait);
  ~OVTunnelRuntime();
  OVTunnelRuntime(const OVTunnelRuntime&) = delete;
  OVTunnelRuntime& operator=(const OVTunnelRuntime&) = delete;

  // Starts the one engine run and returns once the engine reported `connected` after the plan
  // was installed. Throws OVFailure(unavailable) when already started, CancellationError when
  // the calling task is already cancelled, OVFailure(expiredTicket) when the material is not
  // fresh on the clock; once the run has begun: CancellationError (a stop was requested),
  // OVFailure(cleanupFailed) (cleanup unconfirmed) or OVFailure(unavailable) (any other end).
  // Cancelling the calling task while it waits starts stop().
  Async<void> start(OVMaterial material);

  // Ends the run and waits for its end. Never throws.
  Async<void> stop();

  // The stop and cleanup for the system's stop request. Concurrent callers share one execution
  // and its outcome. Throws OVFailure(cleanupFailed) or the tunnel system's error.
  Async<void> finishSystemStop();

  // The cleanup step of finishSystemStop(): closes the tunnel system again after a failed close.
  Async<void> retryCleanup();

  State state() const { return state_.value(); }
  // Calls `fn` with the current state at once, then with every assignment (repeats included),
  // on the runtime's executor.
  [[nodiscard]] Subscription observeState(std::function<void(State)> fn);
  FailureStage failureStage() const { return failureStage_; }
  std::optional<std::int64_t> nativeFailureCode() const { return nativeFailureCode_; }
  // Why the tunnel system refused the plan (stage platformInstallation): its error as thrown,
  // so that the owner can tell the member which step failed; null otherwise.
  std::exception_ptr installationError() const { return installationError_; }

 private:
  OVTunnelRuntime(Executor executor, std::shared_ptr<OVEngineDriver> driver,
                  std::shared_ptr<OVTunnelSystem> system, const Clock& clock,
                  std::chrono::steady_clock::duration establishWait);

  void setState(State state);
  void recordFailure(FailureStage stage);
  void resumeStart(std::exception_ptr failure);
  void applyPlan(std::string plan, std::function<void(OVTunnelEndpoint)> finish);
  void receive(OVEngineEvent event);
  Async<void> runEnded(std::exception_ptr failure);
  Async<void> ended(bool cleanupFailed);

  Executor executor_;
  const Clock& clock_;
  std::chrono::steady_clock::duration establishWait_;
  FailureStage failureStage_ = FailureStage::none;
  std::optional<std::int64_t> nativeFailureCode_;
  std::exception_ptr installationError_;
  Published<State> state_{State::idle};
  std::shared_ptr<OVEngineDriver> driver_;
  std::shared_ptr<OVTunnelSystem> system_;
  std::shared_ptr<EngineCallbackGate> gate_;
  TaskHandle<void> systemShutdown_;
  TaskHandle<void> worker_;
  TaskHandle<OVTunnelEndpoint> settingsTask_;
  std::optional<OneShot<bool>> startReply_;
  bool used_ = false;
  bool stopping_ = false;
  bool engineFinished_ = false;
  bool nativeCleanupUnverified_ = false;
  bool settingsApplied_ = false;
};

std::ostream& operator<<(std::ostream& os, OVTunnelRuntime::State state);
std::ostream& operator<<(std::ostream& os, OVTunnelRuntime::FailureStage stage);

}  // namespace tesk
