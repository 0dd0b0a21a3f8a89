/*
 * Activates the tunnel service through the installer and lets any number of coroutines wait on one
 * request. ensureActivated() submits a request only from idle or failed, then polls state_ every
 * pollSeconds until ready, failed, cancelled or waitLimitSeconds pass. Installer callbacks go
 * through settle(), which ignores other requests and posts the new state to the executor tagged
 * with requestNumber_, so an outcome of a superseded request is dropped. Replacement decisions use
 * compareVersions().
 */
#include "TeskMac/system/DirectSystemExtension.hpp"

#include <asio/post.hpp>
#include <stdexcept>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPlatform/install/ServiceAdmissionFailure.hpp"
#include "TeskPlatform/install/ServiceDisabledFailure.hpp"
#include "TeskPlatform/install/ServiceManagerUnresponsiveFailure.hpp"
#include "TeskPlatform/install/ServiceNotRunningFailure.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

namespace {
std::shared_ptr<DirectSystemExtension>& sharedSlot() {
  static std::shared_ptr<DirectSystemExtension> instance;
  return instance;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
}  // namespace

std::shared_ptr<DirectSystemExtension> DirectSystemExtension::make(Environment environment) {
  if (!environment.clock || !environment.installer)
    throw std::invalid_argument("DirectSystemExtension needs a clock and an installer");
  return std::shared_ptr<DirectSystemExtension>(new DirectSystemExtension(std::move(environment)));
}

std::shared_ptr<DirectSystemExtension> DirectSystemExtension::makeShared(Environment environment) {
  auto& slot = sharedSlot();
  // Only the first call's environment is used; later calls return the existing instance and
  // discard theirs.
  if (!slot) slot = make(std::move(environment));
  return slot;
}

std::shared_ptr<DirectSystemExtension> DirectSystemExtension::shared() {
  return sharedSlot();
}

DirectSystemExtension::DirectSystemExtension(Environment environment)
    : env_(std::move(environment)) {}

Async<void> DirectSystemExtension::ensureActivated() {
  // Taken first so the object stays alive across every suspension in the loop, even if all other
  // owners let go.
  auto self = shared_from_this();
  if (env_.identity.bundleIdentifier != MacAppIdentity::containerID ||
      !env_.identity.isInstalledIn(env_.requiredFolder))
    throw OVFailure(OVFailure::Kind::unsupportedEngine);
  // activating and approvalRequired count as running, so those callers join the outstanding
  // request rather than submitting another.
  if (state_ == State::idle || state_ == State::failed) {
    state_ = State::activating;
    failureCode_ = 0;
    // Bumping the number before submitting makes any outcome still posted for the previous request
    // stale.
    ++requestNumber_;
    request_ = env_.installer->activate(identifier_, self);
  }
  const double startedAt = env_.clock->now();
  for (;;) {
    if (state_ == State::ready) {
      co_await checkCancellation();
      co_return;
    }
    // Checked before the failure test, so a cancelled caller gets CancellationError even when the
    // request has failed.
    co_await checkCancellation();
    if (state_ == State::failed) {
      if (failureCode_ == platform::admissionRefusedCode) throw platform::ServiceAdmissionFailure();
      if (failureCode_ == platform::serviceDisabledCode) throw platform::ServiceDisabledFailure();
      if (failureCode_ == platform::serviceNotRunningCode)
        throw platform::ServiceNotRunningFailure();
      if (failureCode_ == platform::serviceManagerUnresponsiveCode)
        throw platform::ServiceManagerUnresponsiveFailure();
      throw OVFailure(OVFailure::Kind::unavailable);
    }
    // The request stays outstanding: the next call waits for it again.
    if (env_.clock->now() - startedAt >= waitLimitSeconds)
      throw OVFailure(OVFailure::Kind::unavailable);
    // With a 120 s limit and 0.1 s sleeps a caller polls roughly 1200 times before giving up; each
    // sleep gives posted settle() tasks a chance to run.
    co_await env_.clock->sleep(pollSeconds);
  }
}

int DirectSystemExtension::compareVersions(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      auto run = [](std::string_view text) {
        // Leading zeros are dropped so "007" and "7" compare equal; an all-zero run becomes empty,
        // the same as "0".
        const auto first = text.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : text.substr(first);
      };
      const auto ra = run(a.substr(i, ei - i));
      const auto rb = run(b.substr(j, ej - j));
      // A longer significant run is the larger number, so no integer conversion is needed and long
      // runs cannot overflow: "10" beats "9" on length alone.
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
      if (const int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i == a.size() && j == b.size()) return 0;
  // When one string is a prefix of the other, the shorter is older: compareVersions("1.2",
  // "1.2.1") consumes all of "1.2" and returns -1.
  return i == a.size() ? -1 : 1;
}

platform::ReplacementAction DirectSystemExtension::replacementAction(
    const platform::ServiceBundleInfo& existing, const platform::ServiceBundleInfo& replacement) {
  if (existing.identifier != replacement.identifier) return platform::ReplacementAction::cancel;
  if (replacement.identifier != MacAppIdentity::providerID)
    return platform::ReplacementAction::cancel;
  // Equal versions replace: "2.0" over an installed "2.0" compares 0, not below 0, so the same
  // build can be installed again.
  return compareVersions(replacement.version, existing.version) < 0
             ? platform::ReplacementAction::cancel
             : platform::ReplacementAction::replace;
}

platform::ReplacementAction DirectSystemExtension::actionForReplacing(
    const platform::SystemExtensionRequest&, const platform::ServiceBundleInfo& existing,
    const platform::ServiceBundleInfo& replacement) {
  return replacementAction(existing, replacement);
}

void DirectSystemExtension::settle(const platform::SystemExtensionRequest& request, State state,
                                   std::int64_t failureCode) {
  // Identity is checked now (the object may be gone by the time the task runs) and the
  // request's number then: a request submitted meanwhile makes the outcome stale.
  if (request_.get() != &request) return;
  asio::post(env_.executor,
             [self = shared_from_this(), number = requestNumber_, state, failureCode] {
               if (self->requestNumber_ != number) return;
               self->state_ = state;
               self->failureCode_ = failureCode;
             });
}

void DirectSystemExtension::needsUserApproval(const platform::SystemExtensionRequest& request) {
  settle(request, State::approvalRequired);
}

void DirectSystemExtension::didFinish(const platform::SystemExtensionRequest& request,
                                      platform::SystemExtensionResult result) {
  settle(request,
         result == platform::SystemExtensionResult::completed ? State::ready : State::failed);
}

void DirectSystemExtension::didFail(const platform::SystemExtensionRequest& request,
                                    const PlatformError& error) {
  // Codes from other error domains are stored as 0, which ensureActivated() reports as
  // OVFailure(unavailable).
  settle(request, State::failed,
         error.domain() == platform::systemExtensionErrorDomain ? error.code() : 0);
}

}  // namespace tesk
