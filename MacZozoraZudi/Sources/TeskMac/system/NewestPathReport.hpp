// Keeps the newest report of one path monitor for a caller that polls it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TeskPlatform/network/PathMonitor.hpp"

namespace tesk {

// Starts a fresh monitor from `factory` with `label` and remembers what it last reported (the
// monitor reports on its own thread). The monitor is cancelled when this object goes away, on
// every way out of the wait that owns it.
class NewestPathReport {
 public:
  NewestPathReport(const platform::PathMonitorFactory& factory, std::string label);
  ~NewestPathReport();
  NewestPathReport(const NewestPathReport&) = delete;
  NewestPathReport& operator=(const NewestPathReport&) = delete;

  // The newest report, or none before the first.
  std::optional<platform::NetworkPath> current() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<platform::NetworkPath> path;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<platform::PathMonitor> monitor_;
};

}  // namespace tesk
