/*
 * Reports from the monitor's thread overwrite the shared path under its mutex; current() copies it
 * out under the same lock.
 */
#include "TeskMac/system/NewestPathReport.hpp"

namespace tesk {

NewestPathReport::NewestPathReport(const platform::PathMonitorFactory& factory, std::string label)
    : monitor_(factory()) {
  // Captures a copy of the shared_ptr, not this, so the slot stays alive for any report still
  // running.
  monitor_->start(std::move(label), [shared = shared_](const platform::NetworkPath& path) {
    std::lock_guard lock(shared->mutex);
    shared->path = path;
  });
}

NewestPathReport::~NewestPathReport() {
  monitor_->cancel();
}

std::optional<platform::NetworkPath> NewestPathReport::current() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->path;
}

}  // namespace tesk
