// The PPP credentials issued for one SSTP server, handed out once within their 30-second window.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "TeskCore/sstp/SSTPNode.hpp"
#include "TeskCore/sstp/SSTPPPCredentials.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk {

// Serialised: calls from any thread run one at a time under a mutex, so the credentials leave
// at most once whoever asks. Never refilled; the dropped credentials' secret is wiped. Shared by
// std::shared_ptr between whoever fetched it and whoever carries it on. Times are seconds on the
// monotonic clock (OVMonotonicClock).
class SSTPAdmissionMaterial {
 public:
  // How long the credentials are valid, counted from the moment the request was sent.
  static constexpr double lifetime = 30;

  // What leaves the material for the start options.
  struct Consumed {
    SSTPNode node;
    SSTPPPCredentials credentials;
    double deadline;
    TESK_PRINTS_REDACTED(Consumed, "SSTPAdmissionMaterial.Consumed(redacted)")
  };

  // `deadline` becomes `requestedAt` + 30.
  SSTPAdmissionMaterial(SSTPNode node, SSTPPPCredentials value, double requestedAt);
  SSTPAdmissionMaterial(const SSTPAdmissionMaterial&) = delete;
  SSTPAdmissionMaterial& operator=(const SSTPAdmissionMaterial&) = delete;

  const SSTPNode& node() const noexcept { return node_; }
  double deadline() const noexcept { return deadline_; }

  // The credentials, once. Throws CancellationError when the calling task is cancelled (nothing
  // changes). When `now` is finite and within [deadline - 30, deadline): the credentials, or
  // SSTPAdmissionError(alreadyConsumed) when they already left. Any other `now` (NaN, infinite,
  // before the window, at or after the deadline) drops the credentials and throws
  // SSTPAdmissionError(expired).
  Async<SSTPPPCredentials> take(double now);

  // take() at `now` (the monotonic clock's reading unless a test gives one), returning the
  // node, the credentials and the deadline together.
  Async<Consumed> consumeForIPC(double now = OVMonotonicClock::now());

  // Drops the credentials unused; never fails.
  void discard() noexcept;

  TESK_PRINTS_REDACTED(SSTPAdmissionMaterial, "SSTPAdmissionMaterial(redacted)")

 private:
  SSTPPPCredentials takeNow(double now);

  const SSTPNode node_;
  const double deadline_;
  std::mutex mutex_;
  std::optional<SSTPPPCredentials> value_;
};

}  // namespace tesk
