// Makes sure the tunnel service is installed and active before the application uses it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "TeskMac/system/MacAppIdentity.hpp"
#include "TeskPlatform/install/SystemExtensionInstaller.hpp"
#include "TeskSupport/Clock.hpp"

namespace tesk {

// Confined to the main thread (`Environment::executor`). Several callers of ensureActivated()
// share one outstanding request: only a caller that finds no request running (idle or failed)
// submits one; the others wait for its outcome.
class DirectSystemExtension : public platform::SystemExtensionRequestDelegate,
                              public std::enable_shared_from_this<DirectSystemExtension> {
 public:
  enum class State { idle, activating, approvalRequired, ready, failed };

  struct Environment {
    Executor executor;
    Clock* clock = nullptr;  // outlives the object
    std::shared_ptr<platform::SystemExtensionInstaller> installer;
    MacAppIdentity identity;     // MacAppIdentity::current()
    std::string requiredFolder;  // MacAppIdentity::requiredInstallFolder()
  };

  static constexpr double waitLimitSeconds = 120;
  static constexpr double pollSeconds = 0.1;

  static std::shared_ptr<DirectSystemExtension> make(Environment environment);
  // The process-wide instance: made once by makeShared(), which the application's composition
  // calls first; null before.
  static std::shared_ptr<DirectSystemExtension> makeShared(Environment environment);
  static std::shared_ptr<DirectSystemExtension> shared();

  // Returns once the service is active. Throws OVFailure(unsupportedEngine) when the
  // application is not itself or not run from its folder (checked on every call, before any
  // request), OVFailure(unavailable) when the request failed, completes only after a restart, or
  // has no outcome within 120 s (the request then stays outstanding for the next call),
  // platform::ServiceAdmissionFailure in its place when the request failed because the service
  // still refuses this session after admitting the member (its text says what to do),
  // platform::ServiceDisabledFailure when an administrator masked the service (whom to ask),
  // platform::ServiceNotRunningFailure when the package's service does not listen and the member
  // could not start it (whom to ask), and
  // CancellationError (also once ready, when the caller is cancelled).
  Async<void> ensureActivated();

  State state() const { return state_; }
  const std::string& identifier() const { return identifier_; }

  // Whether a replacement for `existing` may be installed: the same service identifier on both
  // sides, the service's own identifier, and a version not older than the installed one.
  static platform::ReplacementAction replacementAction(
      const platform::ServiceBundleInfo& existing, const platform::ServiceBundleInfo& replacement);
  // Numeric comparison: runs of digits compare by value (9 < 10), other characters by byte.
  // Negative, zero or positive.
  static int compareVersions(std::string_view a, std::string_view b);

  // SystemExtensionRequestDelegate: outcomes for any request but the current one are ignored.
  platform::ReplacementAction actionForReplacing(
      const platform::SystemExtensionRequest& request, const platform::ServiceBundleInfo& existing,
      const platform::ServiceBundleInfo& replacement) override;
  void needsUserApproval(const platform::SystemExtensionRequest& request) override;
  void didFinish(const platform::SystemExtensionRequest& request,
                 platform::SystemExtensionResult result) override;
  void didFail(const platform::SystemExtensionRequest& request,
               const PlatformError& error) override;

 private:
  explicit DirectSystemExtension(Environment environment);
  // Sets `state` from a callback in a main-thread task of its own, for the current request only.
  void settle(const platform::SystemExtensionRequest& request, State state,
              std::int64_t failureCode = 0);

  Environment env_;
  std::string identifier_ = MacAppIdentity::providerID;
  State state_ = State::idle;
  std::shared_ptr<platform::SystemExtensionRequest> request_;
  std::uint64_t requestNumber_ = 0;
  // The code of the current request's failure in the installer's domain (0: none or another).
  std::int64_t failureCode_ = 0;
};

}  // namespace tesk
