/*
 * Records each call in calls_ before deciding its outcome, so failed calls appear too. Each
 * operation has its own one-shot failure, taken with std::exchange so only the next call throws
 * it. settings_ doubles as the applied flag: apply checks it, while a successful remove or
 * restoreAtStartup clears it. leakBlockingGone_ is raised by takeLeakBlocking and lowered by apply
 * or a successful reinstall.
 */
#include "Testing/FakeTunnelNetwork.hpp"

#include <errno.h>

#include <utility>

namespace tesk::testing {

using platform::TunnelNetworkError;
using platform::TunnelNetworkStep;

void FakeTunnelNetwork::apply(const platform::TunnelNetworkSettings& settings,
                              const platform::TunnelDevice& device) {
  std::lock_guard lock(mutex_);
  calls_.push_back("apply " + device.name);
  // The busy check comes first, so a second apply throws EBUSY even with a failure queued, and the
  // queued failure waits for a later apply.
  if (settings_) throw TunnelNetworkError(TunnelNetworkStep::settings, EBUSY);
  if (applyFailure_) throw *std::exchange(applyFailure_, std::nullopt);
  // Settings and device are only stored after both checks pass, so a throwing apply leaves the
  // previous state in place.
  settings_ = settings;
  device_ = device;
  leakBlockingGone_ = false;
}

void FakeTunnelNetwork::remove() {
  std::lock_guard lock(mutex_);
  calls_.push_back("remove");
  if (removeFailure_) throw *std::exchange(removeFailure_, std::nullopt);
  settings_.reset();
  device_.reset();
}

platform::TunnelUndoReport FakeTunnelNetwork::restoreAtStartup() {
  std::lock_guard lock(mutex_);
  calls_.push_back("restore");
  if (restoreFailure_) throw *std::exchange(restoreFailure_, std::nullopt);
  settings_.reset();
  device_.reset();
  return {};
}

bool FakeTunnelNetwork::reinstallLeakBlocking() {
  std::lock_guard lock(mutex_);
  calls_.push_back("reinstall");
  if (reinstallFailure_) throw *std::exchange(reinstallFailure_, std::nullopt);
  // With nothing applied, or with the table still present, the answer is false and the flag stays
  // as it was.
  if (!settings_ || !leakBlockingGone_) return false;
  leakBlockingGone_ = false;
  return true;
}

void FakeTunnelNetwork::failNextReinstall(TunnelNetworkError error) {
  std::lock_guard lock(mutex_);
  reinstallFailure_ = std::move(error);
}

void FakeTunnelNetwork::takeLeakBlocking() {
  std::lock_guard lock(mutex_);
  leakBlockingGone_ = true;
}

std::shared_ptr<void> FakeTunnelNetwork::prepare() {
  std::lock_guard lock(mutex_);
  calls_.push_back("prepare");
  // The deleter only logs "release" under the fake's mutex and never deletes the fake, so the
  // handle does not own it.
  return std::shared_ptr<void>(this, [](void* fake) {
    auto* self = static_cast<FakeTunnelNetwork*>(fake);
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back("release");
  });
}

void FakeTunnelNetwork::failNextApply(TunnelNetworkError error) {
  std::lock_guard lock(mutex_);
  applyFailure_ = std::move(error);
}

void FakeTunnelNetwork::failNextRemove(TunnelNetworkError error) {
  std::lock_guard lock(mutex_);
  removeFailure_ = std::move(error);
}

void FakeTunnelNetwork::failNextRestore(TunnelNetworkError error) {
  std::lock_guard lock(mutex_);
  restoreFailure_ = std::move(error);
}

std::vector<std::string> FakeTunnelNetwork::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<platform::TunnelNetworkSettings> FakeTunnelNetwork::appliedSettings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::optional<platform::TunnelDevice> FakeTunnelNetwork::appliedDevice() const {
  std::lock_guard lock(mutex_);
  return device_;
}

}  // namespace tesk::testing
