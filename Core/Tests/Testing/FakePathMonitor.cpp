/*
 * Backs the fake monitors with one shared Hub; each Monitor from factory() holds a shared_ptr to
 * it, so counts, labels, the current path and the live list stay valid even if monitors outlive
 * the FakePathMonitor. A monitor enters `live` on start and leaves on cancel or destruction. The
 * recursive mutex is held during handler calls, so a handler may start, cancel or report on the
 * same thread.
 */
#include "Testing/FakePathMonitor.hpp"

#include <algorithm>

namespace tesk::testing {

struct FakePathMonitor::Hub {
  mutable std::recursive_mutex mutex;
  std::optional<platform::NetworkPath> current;
  std::vector<Monitor*> live;  // started and not cancelled
  int created = 0;
  int started = 0;
  int cancelled = 0;
  std::vector<std::string> labels;
};

class FakePathMonitor::Monitor final : public platform::PathMonitor {
 public:
  explicit Monitor(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  // Destruction cancels, which takes the monitor out of `live` before report() could reach it
  // again.
  ~Monitor() override { cancel(); }

  void start(std::string label, Handler onUpdate) override {
    std::lock_guard lock(hub_->mutex);
    // A repeated start, or one after cancel, is ignored and not counted.
    if (started_ || cancelled_) return;
    started_ = true;
    handler_ = std::move(onUpdate);
    hub_->started++;
    hub_->labels.push_back(std::move(label));
    hub_->live.push_back(this);
    if (hub_->current) handler_(*hub_->current);
  }

  void cancel() override {
    std::lock_guard lock(hub_->mutex);
    if (cancelled_) return;
    cancelled_ = true;
    // A monitor cancelled before starting is not counted, which keeps started minus cancelled
    // equal to active().
    if (started_) {
      hub_->cancelled++;
      std::erase(hub_->live, this);
    }
  }

  void deliver(const platform::NetworkPath& path) {
    if (!cancelled_ && handler_) handler_(path);
  }

 private:
  std::shared_ptr<Hub> hub_;
  Handler handler_;
  bool started_ = false;
  bool cancelled_ = false;
};

FakePathMonitor::FakePathMonitor() : hub_(std::make_shared<Hub>()) {}

platform::PathMonitorFactory FakePathMonitor::factory() {
  auto hub = hub_;
  return [hub]() -> std::unique_ptr<platform::PathMonitor> {
    {
      std::lock_guard lock(hub->mutex);
      hub->created++;
    }
    return std::make_unique<Monitor>(hub);
  };
}

void FakePathMonitor::setCurrent(std::optional<platform::NetworkPath> path) {
  std::lock_guard lock(hub_->mutex);
  hub_->current = std::move(path);
}

void FakePathMonitor::report(const platform::NetworkPath& path) {
  // The lock is recursive: a handler may cancel its own monitor (or another) while called.
  std::lock_guard lock(hub_->mutex);
  hub_->current = path;
  // Iterating a copy while checking the real list skips monitors a handler cancels mid-loop; a
  // monitor a handler starts is not in the copy but already got `path` from start(), since
  // `current` was set first.
  auto live = hub_->live;
  for (auto* monitor : live) {
    if (std::find(hub_->live.begin(), hub_->live.end(), monitor) != hub_->live.end()) {
      monitor->deliver(path);
    }
  }
}

int FakePathMonitor::created() const {
  std::lock_guard lock(hub_->mutex);
  return hub_->created;
}
int FakePathMonitor::started() const {
  std::lock_guard lock(hub_->mutex);
  return hub_->started;
}
int FakePathMonitor::cancelled() const {
  std::lock_guard lock(hub_->mutex);
  return hub_->cancelled;
}
int FakePathMonitor::active() const {
  std::lock_guard lock(hub_->mutex);
  return static_cast<int>(hub_->live.size());
}
std::vector<std::string> FakePathMonitor::labels() const {
  std::lock_guard lock(hub_->mutex);
  return hub_->labels;
}

platform::NetworkPath FakePathMonitor::satisfied(std::set<platform::InterfaceKind> kinds) {
  platform::NetworkPath path;
  path.satisfied = true;
  path.kinds = std::move(kinds);
  return path;
}

platform::NetworkPath FakePathMonitor::unsatisfied() {
  return platform::NetworkPath{};
}

}  // namespace tesk::testing
