/*
 * Runs a network path check whose first report, posted back to the executor, sets the published
 * state. A generation counter ties each report to the check that started it, and stop() both
 * renews it and cancels the monitor.
 */
#include "TeskCore/membership/StartupPreparation.hpp"

#include <asio/post.hpp>
#include <ostream>

namespace tesk {

std::shared_ptr<StartupPreparation> StartupPreparation::make(
    Executor executor, platform::PathMonitorFactory monitors) {
  return std::shared_ptr<StartupPreparation>(
      new StartupPreparation(std::move(executor), std::move(monitors)));
}

StartupPreparation::StartupPreparation(Executor executor, platform::PathMonitorFactory monitors)
    : executor_(std::move(executor)), monitors_(std::move(monitors)) {}

StartupPreparation::~StartupPreparation() {
  if (monitor_) monitor_->cancel();
}

void StartupPreparation::start() {
  // `ready` is final, so a later start() does nothing.
  if (state_.value() == State::ready) return;
  // Renews the generation and cancels any earlier monitor, so its pending reports are dropped.
  stop();
  state_.set(State::checking);
  // Taken after stop() has incremented the counter: from generation 0, stop() makes it 1 and this
  // check carries token 1.
  const std::uint64_t token = generation_;
  monitor_ = monitors_();
  std::weak_ptr<StartupPreparation> weak = weak_from_this();
  Executor executor = executor_;
  // Runs on the monitor's thread: reads the report there and hands the decision over.
  monitor_->start(monitorLabel, [weak, executor, token](const platform::NetworkPath& path) {
    const bool satisfied = path.satisfied;
    // Only the boolean crosses threads; the weak pointer lets a report arriving after destruction
    // do nothing.
    asio::post(executor, [weak, token, satisfied] {
      if (auto self = weak.lock()) self->report(token, satisfied);
    });
  });
}

void StartupPreparation::stop() {
  ++generation_;
  // The move empties monitor_, so a second stop() or the destructor does not cancel the same
  // monitor again.
  if (auto monitor = std::move(monitor_)) monitor->cancel();
}

void StartupPreparation::report(std::uint64_t token, bool satisfied) {
  if (token != generation_) return;
  state_.set(satisfied ? State::ready : State::offline);
  // Only the first matching report counts, because stop() renews the generation and later reports
  // from this monitor no longer match.
  stop();
}

std::ostream& operator<<(std::ostream& os, StartupPreparation::State state) {
  switch (state) {
    case StartupPreparation::State::checking:
      return os << "checking";
    case StartupPreparation::State::ready:
      return os << "ready";
    case StartupPreparation::State::offline:
      return os << "offline";
  }
  return os << "unknown";
}

}  // namespace tesk
