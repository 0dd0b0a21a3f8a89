// Activation and deactivation requests for the tunnel service, answered through a delegate.
#pragma once

#include <memory>
#include <string>

#include "TeskSupport/PlatformError.hpp"

namespace tesk::platform {

// What an installed or shipped service says about itself.
struct ServiceBundleInfo {
  std::string identifier;
  std::string version;  // e.g. "1.4.10"; compared numerically, run of digits by run of digits
  friend bool operator==(const ServiceBundleInfo&, const ServiceBundleInfo&) = default;
};

enum class ReplacementAction { cancel, replace };

// completed: the service is there and answers. willCompleteAfterReboot: the request did its
// part, but it takes effect only after the user logs in again or the machine restarts.
enum class SystemExtensionResult { completed, willCompleteAfterReboot };

// The error domain of failed requests; code 4: there is no such service installed.
inline constexpr const char* systemExtensionErrorDomain = "OSSystemExtensionErrorDomain";
inline constexpr std::int64_t extensionNotFoundCode = 4;
// Other codes of that domain this system reports.
inline constexpr std::int64_t requestCanceledCode = 11;        // the delegate answered cancel
inline constexpr std::int64_t authorizationRequiredCode = 13;  // the privileged step was refused
inline constexpr std::int64_t validationFailedCode = 9;  // the shipped files are not trustworthy
// Nobody could be asked for the administrator's password: pkexec found no authentication agent
// in the session, or could not run at all (its status 127). Not a dismissed prompt.
inline constexpr std::int64_t authenticationUnavailableCode = 100;
// The privileged step admitted the member, yet the service still refuses this session (an older
// service that reads only the session's credentials, or one an admin changed):
// ServiceAdmissionFailure.
inline constexpr std::int64_t admissionRefusedCode = 101;
// An administrator masked the service's socket or service unit on this computer; nothing was
// run and nobody asked for a password: ServiceDisabledFailure.
inline constexpr std::int64_t serviceDisabledCode = 102;
// systemd did not answer whether the units are masked within its limit, or the installed service
// took the hello and did not answer it in time; nothing was run and nobody asked for a password:
// ServiceManagerUnresponsiveFailure.
inline constexpr std::int64_t serviceManagerUnresponsiveCode = 103;
// The package's service does not listen at its socket, and the privileged step that would start
// it could not run (nobody could be asked for the password, or the prompt was refused); or the
// service answered that it cannot serve anyone until an administrator mends it:
// ServiceNotRunningFailure.
inline constexpr std::int64_t serviceNotRunningCode = 104;
// What the member is told when nobody could be asked for the password.
inline constexpr const char* authenticationUnavailableText =
    "관리자 암호를 물어볼 수 없습니다. 인증 창을 띄우는 프로그램(polkit 인증 에이전트)이 "
    "실행 중인 데스크톱 세션에서 다시 시도해주세요.";

// One submitted request; delegates tell requests apart by identity.
class SystemExtensionRequest {
 public:
  virtual ~SystemExtensionRequest() = default;
};

// Called on the executor the installer was made with, never inside activate()/deactivate().
// For each request: any number of needsUserApproval, at most one actionForReplacing (answered
// at once), then exactly one of didFinish and didFail.
class SystemExtensionRequestDelegate {
 public:
  virtual ~SystemExtensionRequestDelegate() = default;
  virtual ReplacementAction actionForReplacing(const SystemExtensionRequest& request,
                                               const ServiceBundleInfo& existing,
                                               const ServiceBundleInfo& replacement) = 0;
  virtual void needsUserApproval(const SystemExtensionRequest& request) = 0;
  virtual void didFinish(const SystemExtensionRequest& request, SystemExtensionResult result) = 0;
  virtual void didFail(const SystemExtensionRequest& request, const PlatformError& error) = 0;
};

// The installer keeps the delegate until the request has ended.
class SystemExtensionInstaller {
 public:
  virtual ~SystemExtensionInstaller() = default;
  virtual std::shared_ptr<SystemExtensionRequest> activate(
      std::string identifier, std::shared_ptr<SystemExtensionRequestDelegate> delegate) = 0;
  virtual std::shared_ptr<SystemExtensionRequest> deactivate(
      std::string identifier, std::shared_ptr<SystemExtensionRequestDelegate> delegate) = 0;
};

}  // namespace tesk::platform
