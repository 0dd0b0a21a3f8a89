// The single-use holder of PPP credentials on the tunnel side.
#pragma once

#include <mutex>
#include <optional>

#include "TeskCore/sstp/SSTPPPCredentials.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk {

// Serialised: calls from any thread run one at a time under a mutex, so the credentials leave
// at most once. Dropped credentials have their secret wiped.
class SSTPPPCredentialCustody {
 public:
  explicit SSTPPPCredentialCustody(SSTPPPCredentials credentials);
  SSTPPPCredentialCustody(const SSTPPPCredentialCustody&) = delete;
  SSTPPPCredentialCustody& operator=(const SSTPPPCredentialCustody&) = delete;

  // The credentials, once. Throws CancellationError when the calling task is cancelled (they
  // stay), SSTPAdmissionError(alreadyConsumed) once they have left or were discarded.
  Async<SSTPPPCredentials> take();

  // Drops the credentials unused; never fails.
  void discard() noexcept;

  TESK_PRINTS_REDACTED(SSTPPPCredentialCustody, "SSTPPPCredentialCustody(redacted)")

 private:
  std::mutex mutex_;
  std::optional<SSTPPPCredentials> value_;
};

}  // namespace tesk
