// Traffic rates sampled once a second while connected, and their texts.

#include <charconv>

#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

namespace {
// Seconds between two samples, passed straight to Clock::sleep.
constexpr double samplingPeriod = 1;
}  // namespace

// Cancels the sampler task and drops its handle so updateTrafficMonitoring can start a new one,
// replaces the sampler with a fresh one and publishes no rates.
void AppModel::resetTraffic() {
  trafficTask_.cancel();
  trafficTask_ = {};
  trafficSampler_ = OVTrafficSampler{};
  trafficRates = std::nullopt;
}

void AppModel::updateTrafficMonitoring(ConnectionState state) {
  if (state != ConnectionState::connected) {
    resetTraffic();
    return;
  }
  // Any state but connected resets. While connected, a valid handle means a sampler already runs,
  // so repeated calls start at most one.
  if (trafficTask_.valid() || !connection_) return;
  trafficTask_ = startTask(runTrafficSampling(weak_from_this(), connection_));
}

// The model is held only weakly and locked briefly in each round, so a running loop never keeps a
// dropped model alive; the coordinator is held strongly for the whole loop.
Async<void> AppModel::runTrafficSampling(std::weak_ptr<AppModel> weak,
                                         std::shared_ptr<OVConnectionCoordinator> coordinator) {
  for (;;) {
    // Awaited outside the conditions: g++ 12 mishandles a co_await inside an if condition.
    const bool cancelledBefore = co_await isCancelled();
    if (cancelledBefore) co_return;
    auto snapshot = co_await coordinator->trafficSnapshot();
    // Checked again after the await because the snapshot may arrive after the task was cancelled.
    const bool cancelledAfter = co_await isCancelled();
    if (cancelledAfter) co_return;
    Clock* clock = nullptr;
    {
      auto self = weak.lock();
      // Ends the loop once the model is gone or the coordinator has left connected, even before
      // updateTrafficMonitoring resets.
      if (!self || coordinator->state() != ConnectionState::connected) co_return;
      if (snapshot) {
        self->trafficRates = self->trafficSampler_.sample(*snapshot, self->clock_.now());
      } else {
        // With no snapshot the sampler restarts and no rates are shown, rather than stale ones.
        self->trafficSampler_ = OVTrafficSampler{};
        self->trafficRates = std::nullopt;
      }
      clock = &self->clock_;
    }
    // The clock outlives every task of the model.
    try {
      // Any failure of the sleep ends the loop without reporting it.
      co_await clock->sleep(samplingPeriod);
    } catch (...) {
      co_return;
    }
  }
}

std::string AppModel::trafficText(bool download) const {
  const auto& rates = trafficRates.value();
  // No rates give an em dash, and so does a value that does not fit in 64 characters; for example
  // 3.5 Mbps gives "3.50".
  if (!rates) return "\u2014";
  const double value = download ? rates->downloadMbps : rates->uploadMbps;
  // Two decimals, free of the process locale.
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
  if (result.ec != std::errc()) return "\u2014";
  return std::string(text, result.ptr);
}

Async<void> AppModel::qualificationInterruptTransport() {
  // Refuses with unavailable unless the published state is connected, no logout or manual stop is
  // under way and a coordinator exists; the coordinator's own state must then be connected too.
  if (connectionState.value() != ConnectionState::connected || isLoggingOut.value() ||
      manualStopRequested_ || !connection_)
    throw OVFailure(OVFailure::Kind::unavailable);
  if (connection_->state() != ConnectionState::connected)
    throw OVFailure(OVFailure::Kind::unavailable);
  // The shared pointer is copied so the coordinator stays alive across the await even if
  // connection_ is replaced in the meantime.
  auto coordinator = connection_;
  co_await coordinator->qualificationInterruptTransport();
}

}  // namespace tesk
