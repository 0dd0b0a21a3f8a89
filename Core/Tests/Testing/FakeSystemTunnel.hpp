// A scripted system tunnel for tests: every operation's outcome and delay on a VirtualClock,
// with call counters and a call log.
#pragma once

#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/openvpn/OVSystemTunnel.hpp"
#include "Testing/FakePathMonitor.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk::testing {

// One scripted outcome of an operation.
struct FakeStep {
  // Virtual seconds the operation waits before it ends; `forever` waits until cancelled.
  double delay = 0;
  // False: the wait ignores the caller's cancellation, like a call that does not notice it.
  bool cancellable = true;
  // Moves the virtual clock forward on entry, before the wait: time spent in a blocking call.
  double advanceClock = 0;
  // Thrown when the wait is over; none means success.
  std::exception_ptr error;

  static constexpr double forever = std::numeric_limits<double>::infinity();

  static FakeStep succeed(double delay = 0) { return FakeStep{delay, true, 0, nullptr}; }
  template <class E>
  static FakeStep fail(E error, double delay = 0) {
    return FakeStep{delay, true, 0, std::make_exception_ptr(std::move(error))};
  }
  static FakeStep hang() { return FakeStep{forever, true, 0, nullptr}; }
};

// The outcomes of one operation: queued steps first, in order, then `fallback` for every later
// call. Counts calls and calls that ended (either way).
struct FakeOperation {
  std::deque<FakeStep> queued;
  FakeStep fallback;
  int calls = 0;
  int finished = 0;

  FakeOperation& then(FakeStep step) {
    queued.push_back(std::move(step));
    return *this;
  }
  FakeStep take();
};

// Main-thread fake, like the real client: use it from the executor the test runs. Defaults:
// every operation succeeds at once; start() consumes the lease (its failures pass through) and
// makes the status connected; stop() makes it disconnected; statuses() streams report the current
// status at once, then every setStatus().
class FakeSystemTunnel : public OVSystemTunnel {
 public:
  explicit FakeSystemTunnel(VirtualClock& clock);

  // Scripts.
  FakeOperation prepareOp, startOp, stopOp, qualificationOp, recoveryOp, transitionOp;
  // Traffic replies: queued first, then `trafficFallback`; each after `trafficDelay`.
  std::deque<std::optional<OVTrafficSnapshot>> trafficReplies;
  std::optional<OVTrafficSnapshot> trafficFallback;
  double trafficDelay = 0;
  int trafficCalls = 0;
  // The interruption read back; counted.
  OVInterruption interruption = OVInterruption::blocked;
  int interruptionCalls = 0;
  // When false, start() and stop() leave the status alone.
  bool statusFollowsCalls = true;

  // Every call in order: "statuses", "prepare", "start", "stop", "trafficSnapshot",
  // "qualificationInterruptTransport", "interruptionReason", "waitForRecoveryNetwork",
  // "waitForTransitionNetwork".
  std::vector<std::string> calls;
  int count(const std::string& call) const;
  // Leases that start() emptied (successfully consumed).
  int consumedLeases = 0;

  OVSystemStatus status() const { return status_; }
  // Makes `status` current and sends it to every open status stream.
  void setStatus(OVSystemStatus status);
  // Ends every open status stream.
  void endStatusStreams();
  int statusStreams() const { return static_cast<int>(streams_.size()); }

  LatestValueStream<OVSystemStatus> statuses() override;
  Async<void> prepare() override;
  Async<void> start(std::shared_ptr<OVTicketLease> lease) override;
  Async<void> stop() override;
  Async<std::optional<OVTrafficSnapshot>> trafficSnapshot() override;
  Async<void> qualificationInterruptTransport() override;
  Async<OVInterruption> interruptionReason() override;
  Async<void> waitForRecoveryNetwork() override;
  Async<void> waitForTransitionNetwork() override;

 private:
  Async<void> play(FakeOperation& operation);

  VirtualClock& clock_;
  OVSystemStatus status_ = OVSystemStatus::disconnected;
  std::vector<LatestValueStream<OVSystemStatus>> streams_;
};

}  // namespace tesk::testing
