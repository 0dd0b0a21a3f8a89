// Whether the application may go on at start-up: the first network path report decides.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

#include "TeskPlatform/network/PathMonitor.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/Published.hpp"

namespace tesk {

// A main-thread object: created, started, stopped and observed only on `executor`. Each check
// runs one path monitor until its first report: satisfied gives `ready`, anything else
// `offline`, and the monitor is cancelled at once. `ready` is final; `offline` stays until the
// next start() (the user's retry). Every check carries a generation token, renewed by each
// stop(), so a report of an earlier or stopped check changes nothing even when it arrives after
// a new start(). The monitor's handler holds the object weakly; destroying the object cancels a
// running monitor.
class StartupPreparation : public std::enable_shared_from_this<StartupPreparation> {
 public:
  enum class State { checking, ready, offline };

  static std::shared_ptr<StartupPreparation> make(Executor executor,
                                                  platform::PathMonitorFactory monitors);
  ~StartupPreparation();
  StartupPreparation(const StartupPreparation&) = delete;
  StartupPreparation& operator=(const StartupPreparation&) = delete;

  // Begins a check unless the state is already `ready`.
  void start();
  // Ends the current check, if any, without changing the state.
  void stop();

  // Starts as `checking`.
  Published<State>& state() { return state_; }
  State currentState() const { return state_.value(); }

  // The monitor's queue label.
  static constexpr const char* monitorLabel = "brenn.teskvpn.startup-readiness";

 private:
  StartupPreparation(Executor executor, platform::PathMonitorFactory monitors);
  void report(std::uint64_t token, bool satisfied);

  Executor executor_;
  platform::PathMonitorFactory monitors_;
  Published<State> state_{State::checking};
  std::unique_ptr<platform::PathMonitor> monitor_;
  std::uint64_t generation_ = 0;
};

std::ostream& operator<<(std::ostream& os, StartupPreparation::State state);

}  // namespace tesk
