// The tunnel service's engine driver: runs one native OpenVPN session on its own named thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "TeskCore/openvpn/OVEngineDriver.hpp"
#include "TeskPacketTunnel/native/TeskOVNative.h"
#include "TeskSupport/SerialQueue.hpp"

namespace tesk {

// Create with std::make_shared (a run keeps the driver alive until the session has ended). Runs
// at most once. The session runs on the queue thread "brenn.teskvpn.ov.native" (as Linux shows
// it, "brenn.teskvpn.o"); the plan and the events reach the host synchronously from that thread.
// The queue thread is made by the constructor and so starts in the constructing thread's network
// namespace, where the engine's connection is made.
class LinkedOVEngine final : public OVEngineDriver,
                             public std::enable_shared_from_this<LinkedOVEngine> {
 public:
  static constexpr const char* queueLabel = "brenn.teskvpn.ov.native";
  static constexpr std::size_t maxPlanBytes = 65536;

  LinkedOVEngine();
  ~LinkedOVEngine() override;
  LinkedOVEngine(const LinkedOVEngine&) = delete;
  LinkedOVEngine& operator=(const LinkedOVEngine&) = delete;

  // Ends normally when the session ended without error. Throws, first match wins:
  // OVFailure(expiredTicket) when the material is stale as the queue picks the work up,
  // OVFailure(unavailable) for a second run, CancellationError for a stop before the session
  // existed, OVFailure(nativeEngine(1)) when the session could not be created,
  // OVFailure(cleanupFailed) when the session could not be released, nativeEngine(code) for a
  // recorded failure code (2...9), CancellationError when stopped without a code,
  // nativeEngine(7) for any other failed run. Cancelling the calling task calls stop().
  Async<void> run(OVMaterial material, std::shared_ptr<OVEngineHost> host) override;
  // Asks the current or next run to end; any thread; never waits for the session.
  void stop() override;

  // The session's progress and error bit masks, kept when the run ended.
  std::uint32_t progressFlags() const;
  std::uint32_t errorFlags() const;
  // The running session's drop counters by the engine's names; none without a session.
  std::map<std::string, std::uint64_t> dropCounters() const;

  // The callbacks the native session calls on the queue thread; `context` is the driver.
  // Establish answers -1 without a context, bytes, host, or for more than 65536 bytes; otherwise
  // the host's descriptor, with its packet bridge put into `relay` (when not null). Event drops
  // codes outside 1...5 and events without a host.
  static std::int32_t establishEntry(void* context, const char* plan, std::size_t length,
                                     tesk_ov_relay* relay);
  static void eventEntry(void* context, std::int32_t code);

 private:
  struct Delivery;
  // The queue's part of run(); throws the run's failure.
  void runSession(const OVMaterial& material, std::shared_ptr<OVEngineHost> host);

  mutable std::mutex mutex_;  // guards every field below; never held while the session runs
  TeskOVSession* handle_ = nullptr;
  std::uint32_t progressFlags_ = 0;
  std::uint32_t errorFlags_ = 0;
  bool used_ = false;
  bool cancelled_ = false;
  // The host of the current run; written on the queue thread, read there without the lock.
  std::shared_ptr<OVEngineHost> host_;
  SerialQueue queue_;  // last: its thread ends before the fields above go away
};

}  // namespace tesk
