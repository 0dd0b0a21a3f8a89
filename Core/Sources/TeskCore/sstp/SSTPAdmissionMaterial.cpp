/*
 * Holds one set of credentials behind a mutex and releases them at most once. takeNow swaps them
 * out under the lock before judging the time, so even an early or late call leaves the material
 * empty. take and consumeForIPC first check for cancellation, before anything changes.
 */
#include "TeskCore/sstp/SSTPAdmissionMaterial.hpp"

#include <cmath>
#include <utility>

#include "TeskCore/sstp/SSTPAdmissionError.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

SSTPAdmissionMaterial::SSTPAdmissionMaterial(SSTPNode node, SSTPPPCredentials value,
                                             double requestedAt)
    : node_(std::move(node)), deadline_(requestedAt + lifetime), value_(std::move(value)) {}

Async<SSTPPPCredentials> SSTPAdmissionMaterial::take(double now) {
  co_await checkCancellation();
  co_return takeNow(now);
}

Async<SSTPAdmissionMaterial::Consumed> SSTPAdmissionMaterial::consumeForIPC(double now) {
  co_await checkCancellation();
  SSTPPPCredentials credentials = takeNow(now);
  co_return Consumed{node_, std::move(credentials), deadline_};
}

void SSTPAdmissionMaterial::discard() noexcept {
  // Declared before the lock, so the swapped-out credentials are destroyed after the mutex is
  // released.
  std::optional<SSTPPPCredentials> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(value_);
}

SSTPPPCredentials SSTPAdmissionMaterial::takeNow(double now) {
  std::optional<SSTPPPCredentials> taken;
  std::lock_guard lock(mutex_);
  taken.swap(value_);
  // With a deadline of 130, any `now` from 100 up to but not including 130 is inside the window.
  const bool inWindow = std::isfinite(now) && now < deadline_ && !(now < deadline_ - lifetime);
  // Expiry is checked first, so a stale call reports expired even when the credentials already
  // left.
  if (!inWindow) throw SSTPAdmissionError(SSTPAdmissionError::expired);
  if (!taken) throw SSTPAdmissionError(SSTPAdmissionError::alreadyConsumed);
  return std::move(*taken);
}

}  // namespace tesk
