// A scriptable stand-in for the platform path monitor: the test decides every reported path.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TeskPlatform/network/PathMonitor.hpp"

namespace tesk::testing {

// Hands out fake monitors through factory() and drives all of them. Reports are delivered
// synchronously on the thread that calls report() (or start(), for the current path), which in
// unit tests is the test's own thread. Thread-safe.
class FakePathMonitor {
 public:
  FakePathMonitor();

  platform::PathMonitorFactory factory();

  // The path a monitor reports at once when started; none: a started monitor stays silent
  // until the next report().
  void setCurrent(std::optional<platform::NetworkPath> path);
  // Makes `path` current and reports it to every started, not cancelled monitor.
  void report(const platform::NetworkPath& path);

  int created() const;
  int started() const;
  int cancelled() const;
  // Started and not cancelled.
  int active() const;
  // The labels the monitors were started with, in order.
  std::vector<std::string> labels() const;

  // Paths for tests.
  static platform::NetworkPath satisfied(std::set<platform::InterfaceKind> kinds);
  static platform::NetworkPath unsatisfied();

 private:
  struct Hub;
  class Monitor;
  std::shared_ptr<Hub> hub_;
};

}  // namespace tesk::testing
