/*
 * Each overridden call appends its name to `calls`, and most then hand their FakeOperation to
 * play(), which takes the next step, advances the virtual clock, waits, and rethrows the step's
 * error, in that order. start() consumes the lease at the clock's current time before playing, and
 * start and stop move the status only after their step succeeds. Status streams are kept in
 * streams_ until endStatusStreams() finishes them.
 */
#include "Testing/FakeSystemTunnel.hpp"

#include <algorithm>

#include "TeskSupport/Task.hpp"

namespace tesk::testing {

namespace {
// Built before the base class so the base never makes a real monitor.
platform::PathMonitorFactory silentMonitors() {
  // Nothing else reaches this static monitor source, so no path is ever reported and the monitors
  // it makes stay silent.
  static FakePathMonitor monitors;
  return monitors.factory();
}
}  // namespace

FakeStep FakeOperation::take() {
  // An empty queue yields a copy of fallback, which stays in place for every later call.
  if (queued.empty()) return fallback;
  FakeStep step = std::move(queued.front());
  queued.pop_front();
  return step;
}

FakeSystemTunnel::FakeSystemTunnel(VirtualClock& clock)
    : OVSystemTunnel(silentMonitors()), clock_(clock) {}

int FakeSystemTunnel::count(const std::string& call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

void FakeSystemTunnel::setStatus(OVSystemStatus status) {
  status_ = status;
  for (const auto& stream : streams_) stream.yield(status);
}

void FakeSystemTunnel::endStatusStreams() {
  for (const auto& stream : streams_) stream.finish();
  streams_.clear();
}

Async<void> FakeSystemTunnel::play(FakeOperation& operation) {
  operation.calls++;
  FakeStep step = operation.take();
  // Counts `finished` when the frame leaves this scope, on success or on an exception from the
  // wait or the step.
  struct CountEnd {
    FakeOperation& operation;
    ~CountEnd() { operation.finished++; }
  } countEnd{operation};
  // The jump comes before the sleep: advanceClock 5 with delay 2 ends 7 virtual seconds after
  // entry.
  if (step.advanceClock > 0) clock_.advance(step.advanceClock);
  if (step.delay > 0) {
    if (step.cancellable) {
      co_await clock_.sleep(step.delay);
    } else {
      auto wait = shielded(clock_.sleep(step.delay));
      co_await std::move(wait);
    }
  }
  if (step.error) std::rethrow_exception(step.error);
}

LatestValueStream<OVSystemStatus> FakeSystemTunnel::statuses() {
  calls.push_back("statuses");
  LatestValueStream<OVSystemStatus> stream;
  stream.yield(status_);
  streams_.push_back(stream);
  return stream;
}

Async<void> FakeSystemTunnel::prepare() {
  calls.push_back("prepare");
  co_await play(prepareOp);
}

Async<void> FakeSystemTunnel::start(std::shared_ptr<OVTicketLease> lease) {
  calls.push_back("start");
  if (!lease) throw std::invalid_argument("start without a lease");
  // A lease failure throws here, before consumedLeases or startOp are touched.
  lease->consume(clock_.now());  // ticketAlreadyUsed and expiredTicket pass through
  consumedLeases++;
  co_await play(startOp);
  if (statusFollowsCalls) setStatus(OVSystemStatus::connected);
}

Async<void> FakeSystemTunnel::stop() {
  calls.push_back("stop");
  co_await play(stopOp);
  if (statusFollowsCalls) setStatus(OVSystemStatus::disconnected);
}

Async<std::optional<OVTrafficSnapshot>> FakeSystemTunnel::trafficSnapshot() {
  calls.push_back("trafficSnapshot");
  trafficCalls++;
  std::optional<OVTrafficSnapshot> reply = trafficFallback;
  if (!trafficReplies.empty()) {
    reply = trafficReplies.front();
    trafficReplies.pop_front();
  }
  // A failed or cancelled wait returns nullopt, and the reply already taken from the queue is
  // dropped.
  if (trafficDelay > 0) {
    try {
      co_await clock_.sleep(trafficDelay);
    } catch (...) {
      co_return std::nullopt;  // never fails
    }
  }
  co_return reply;
}

Async<void> FakeSystemTunnel::qualificationInterruptTransport() {
  calls.push_back("qualificationInterruptTransport");
  co_await play(qualificationOp);
}

Async<OVInterruption> FakeSystemTunnel::interruptionReason() {
  calls.push_back("interruptionReason");
  interruptionCalls++;
  co_return interruption;
}

Async<void> FakeSystemTunnel::waitForRecoveryNetwork() {
  calls.push_back("waitForRecoveryNetwork");
  co_await play(recoveryOp);
}

Async<void> FakeSystemTunnel::waitForTransitionNetwork() {
  calls.push_back("waitForTransitionNetwork");
  co_await play(transitionOp);
}

}  // namespace tesk::testing
