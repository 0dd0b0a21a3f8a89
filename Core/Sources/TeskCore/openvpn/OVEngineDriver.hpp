// The engine as the tunnel runtime drives it: one run for one material, and a stop.
#pragma once

#include <memory>

#include "TeskCore/openvpn/OVEngineHost.hpp"
#include "TeskCore/openvpn/OVMaterial.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

class OVEngineDriver {
 public:
  virtual ~OVEngineDriver() = default;

  // Runs one engine session for `material` on the engine's own thread and reports through
  // `host` from that thread; completes on the caller's executor when the session has ended.
  // Ends normally when the session ended without failure; otherwise throws OVFailure
  // (nativeEngine(code), expiredTicket, unavailable, cleanupFailed) or CancellationError (the
  // run was stopped). Cancelling the calling task stops the run. A driver runs at most once.
  // The driver keeps `host` only until the run has ended.
  virtual Async<void> run(OVMaterial material, std::shared_ptr<OVEngineHost> host) = 0;

  // Asks the current or next run to end and returns at once. Callable from any thread.
  virtual void stop() = 0;
};

}  // namespace tesk
