// A coordinator over a scripted tunnel on a VirtualClock, with helpers to run attempts.
#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "TeskCore/openvpn/OVConnectionCoordinator.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/ErrorDescription.hpp"
#include "Testing/FakeSystemTunnel.hpp"
#include "Testing/VirtualClock.hpp"
#include "Testing/VirtualTimeHarness.hpp"

namespace tesk::testing {

// Owns the main thread (an io_context the test drives), the clock, the fake tunnel and the
// coordinator, and records every state the coordinator reports.
struct CoordinatorHarness {
  using State = OVConnectionCoordinator::State;

  asio::io_context io;
  VirtualClock clock{1000.0};
  std::shared_ptr<FakeSystemTunnel> tunnel = std::make_shared<FakeSystemTunnel>(clock);
  std::shared_ptr<OVConnectionCoordinator> coordinator =
      std::make_shared<OVConnectionCoordinator>(io.get_executor(), clock, tunnel);
  std::vector<State> states;
  // Every lease an admission handed out, in order.
  std::vector<std::shared_ptr<OVTicketLease>> leases;
  int admissions = 0;

  CoordinatorHarness() {
    coordinator->onStateChange = [this](State state) { states.push_back(state); };
  }
  // Releasing the coordinator ends its observation; the main thread then lets every task that
  // can still finish do so, so nothing is left suspended.
  ~CoordinatorHarness() {
    coordinator.reset();
    tunnel->endStatusStreams();
    settle();
  }
  CoordinatorHarness(const CoordinatorHarness&) = delete;
  CoordinatorHarness& operator=(const CoordinatorHarness&) = delete;

  // A full lease whose ticket is good for 90 s.
  std::shared_ptr<OVTicketLease> freshLease() {
    OVMaterial material;
    material.serverID = "kr-1";
    material.profile = "client\n";
    material.sessionName = "tesktcp-0";
    material.ticket = std::string(43, 'T');
    material.deadline = clock.now() + 90;
    auto lease = std::make_shared<OVTicketLease>(material);
    leases.push_back(lease);
    return lease;
  }

  // An admission that plays `step` (delay, cancellation, failure), then hands out a fresh lease.
  OVAdmission admission(FakeStep step = {}) {
    return [this, step]() -> Async<std::shared_ptr<OVTicketLease>> {
      admissions++;
      if (step.advanceClock > 0) clock.advance(step.advanceClock);
      if (step.delay > 0) {
        if (step.cancellable) {
          co_await clock.sleep(step.delay);
        } else {
          auto wait = shielded(clock.sleep(step.delay));
          co_await std::move(wait);
        }
      }
      if (step.error) std::rethrow_exception(step.error);
      co_return freshLease();
    };
  }

  TaskHandle<void> budgeted(double seconds, OVAdmission action) {
    auto coordinator = this->coordinator;
    return spawn(io.get_executor(), [coordinator, seconds, action]() -> Async<void> {
      co_await coordinator->connectWithinBudget(seconds, action);
    });
  }
  TaskHandle<void> connecting(OVAdmission action) {
    auto coordinator = this->coordinator;
    return spawn(io.get_executor(),
                 [coordinator, action]() -> Async<void> { co_await coordinator->connect(action); });
  }
  TaskHandle<void> disconnecting() {
    auto coordinator = this->coordinator;
    return spawn(io.get_executor(),
                 [coordinator]() -> Async<void> { co_await coordinator->disconnect(); });
  }

  // Runs everything that is ready on the main thread.
  void settle() { drain(io); }
  // Moves virtual time forward, waking each sleep at its own deadline.
  void advance(double seconds) { testing::advanceVirtualTime(io, clock, seconds); }

  static std::string outcome(const TaskHandle<void>& task) {
    if (!task.done()) return "running";
    return describeError(task.error());
  }

  // Whether the lease was emptied (consumed by the tunnel or discarded).
  bool emptied(const std::shared_ptr<OVTicketLease>& lease) {
    try {
      lease->consume(clock.now());
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }
};

}  // namespace tesk::testing
