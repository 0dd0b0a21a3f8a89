/*
 * Holds credentials in an optional that `take` and `discard` empty under a mutex; whichever runs
 * first gets or drops them.
 */
#include "TeskCore/sstp/SSTPPPCredentialCustody.hpp"

#include <utility>

#include "TeskCore/sstp/SSTPAdmissionError.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

SSTPPPCredentialCustody::SSTPPPCredentialCustody(SSTPPPCredentials credentials)
    : value_(std::move(credentials)) {}

Async<SSTPPPCredentials> SSTPPPCredentialCustody::take() {
  // Checked before the lock, so a cancelled take leaves the credentials in place.
  co_await checkCancellation();
  std::optional<SSTPPPCredentials> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(value_);
  }
  if (!taken) throw SSTPAdmissionError(SSTPAdmissionError::alreadyConsumed);
  co_return std::move(*taken);
}

void SSTPPPCredentialCustody::discard() noexcept {
  std::optional<SSTPPPCredentials> dropped;
  std::lock_guard lock(mutex_);
  // `dropped` was declared before the lock, so it is destroyed after the mutex is released.
  dropped.swap(value_);
}

}  // namespace tesk
