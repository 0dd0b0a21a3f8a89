// The application's side of installing the tunnel service: checks what is installed, asks the
// delegate about replacing it, and runs the shipped executable's privileged modes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskPlatform/install/ServiceInstallLayout.hpp"
#include "TeskPlatform/install/SystemExtensionInstaller.hpp"
#include "TeskSupport/DetachedThread.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk::platform {

// Requests run as tasks on `executor`; the privileged program runs on a thread of its own so
// the main thread never waits for the authentication dialog. Activation: when the installed
// files are this build's (under the package: the packaged units; otherwise the executable,
// manifest and units it installed) and the service answers hello, it completes at once.
// Otherwise, when an administrator masked the socket or the service, it fails with
// serviceDisabledCode and asks for no password (none could lift the mask); when systemd does not
// say within a few seconds, or the installed service took the hello and said nothing within its
// time (it hangs), it fails with serviceManagerUnresponsiveCode. systemd is asked about both
// units at once and while the hello runs, so whatever hangs the member has an answer within one
// limit (about 5 s). Otherwise, after the delegate agreed to replace another version (outside
// the package only),
// the service executable's "install" mode runs (the packaged one, else the shipped one; through
// pkexec unless root; a pending authentication is reported as approval required). That step
// admits the member's uid, so the running session gets its hello without a new login; when
// the service still refuses a session without the group, it fails with admissionRefusedCode.
// Under the package, when nothing listens at the service's socket and that step could not run
// (pkexec found no agent, or the prompt was refused), it fails with serviceNotRunningCode; so it
// does at once, asking for no password, when the service answers the hello that it cannot serve
// anyone until an administrator mends this computer, or when the socket's path is gone while a
// tunnel is live (the step would mend it by starting the socket unit again, which ends the
// tunnel, so it does not: socketUnmendable).
// Deactivation runs the "uninstall" mode the same way; nothing installed fails with code 4.
class ServiceSystemExtensionInstaller final
    : public SystemExtensionInstaller,
      public std::enable_shared_from_this<ServiceSystemExtensionInstaller> {
 public:
  // What the service made of a hello.
  enum class HelloAnswer {
    answered,  // its hello came
    // Nobody listens, the connection was refused or closed, or the service speaks another
    // version: what the privileged step may mend.
    refused,
    // The service took the connection (or kept its full backlog) and said nothing within the
    // hello's time: it hangs, which no privileged step mends.
    unanswered,
    // The service answered that it cannot serve anyone until an administrator mends its machine
    // (greet() alone gives this: `hello` throws the service's refusal).
    cannotServe,
  };

  struct Environment {
    Executor executor;
    ServiceInstallLayout layout;
    // The executable shipped with the application (its install folder + executable name).
    std::filesystem::path shippedExecutable;
    bool runsAsRoot = false;
    // Runs the privileged command (blocking; called on a thread of its own).
    std::function<int(const std::vector<std::string>&)> runPrivileged;
    // Whether this process's groups let it reach the socket now.
    std::function<bool()> hasGroupAccess;
    // Says hello to the service on the layout's socket. Throws the PlatformError of a service
    // that answered it cannot serve anyone now (the activation then fails with
    // serviceNotRunningCode and asks for no password).
    std::function<Async<HelloAnswer>()> hello;
    // Whether anything listens at the layout's socket (a connection is taken or queued). None:
    // taken as listening.
    std::function<bool()> socketListening;
    // Why the privileged step cannot mend the socket now, when it cannot: its path is gone (an
    // administrator removed it under the listening unit) while a tunnel of ours is live, and only
    // a new start of the socket unit makes it again, which ends that tunnel (another member's,
    // perhaps). None: nothing to mend there, or the step may. None given: never asked.
    std::function<std::optional<std::string>()> socketUnmendable;
    // systemd's unit-file state of a unit, asked without privilege (blocking; called on a
    // thread of its own): systemdUnitFileState, whose UnitFileStateTimeout fails the activation
    // with serviceManagerUnresponsiveCode. None: no systemd to ask.
    std::function<std::string(const std::string& unit)> unitFileState;
    // Starts the threads of the privileged step and of systemd's questions (tests make it fail).
    // Nobody joins them and an activation that the hello completes does not wait for systemd's,
    // so they hold nothing of the executor's loop: their answers reach it through ThreadAnswer,
    // and a loop that ends first (the application quits) drops them. What these functions touch
    // must outlive the threads.
    ThreadStarter startThread = startDetachedThread;
  };

  static constexpr const char* pkexec = "/usr/bin/pkexec";

  // The real machine: layout at "/" (a test's own root for the probe), pkexec, the process's own
  // groups and a hello over the protocol.
  static std::shared_ptr<ServiceSystemExtensionInstaller> make(Executor executor,
                                                               std::filesystem::path installFolder,
                                                               ServiceInstallLayout layout = {});
  // The environment make() gives that installer (tests replace some of its functions).
  static Environment machineEnvironment(Executor executor, std::filesystem::path installFolder,
                                        ServiceInstallLayout layout = {});
  static std::shared_ptr<ServiceSystemExtensionInstaller> make(Environment environment);

  std::shared_ptr<SystemExtensionRequest> activate(
      std::string identifier, std::shared_ptr<SystemExtensionRequestDelegate> delegate) override;
  std::shared_ptr<SystemExtensionRequest> deactivate(
      std::string identifier, std::shared_ptr<SystemExtensionRequestDelegate> delegate) override;

  // The command line of a privileged mode: [pkexec] shipped-executable mode.
  std::vector<std::string> privilegedCommand(const std::string& mode) const;
  // Whether the installed files are exactly this build's.
  bool upToDate() const;
  // Whether the package installed the service (its executable and units).
  bool packaged() const;
  // The executable the privileged modes run: the packaged one, or the one shipped beside the
  // application.
  std::filesystem::path serviceExecutable() const;
  // Whether serviceExecutable() is a root-owned regular file nobody else can write, in
  // folders (up to "/") that are root-owned and writable by nobody else or sticky: only then is
  // it handed to pkexec.
  bool shippedExecutableTrusted() const;

 private:
  explicit ServiceSystemExtensionInstaller(Environment environment);
  Async<int> runPrivileged(std::vector<std::string> command);
  // Whether the socket or the service unit is masked, or systemd gave no answer in time; both
  // are asked at once.
  enum class Units { usable, masked, unanswered };
  Async<Units> unitsMasked();
  // The hello's outcome, the service's refusal to serve anyone as cannotServe.
  Async<HelloAnswer> greet();
  Async<void> runActivation(std::shared_ptr<SystemExtensionRequest> request,
                            std::shared_ptr<SystemExtensionRequestDelegate> delegate);
  Async<void> runDeactivation(std::shared_ptr<SystemExtensionRequest> request,
                              std::shared_ptr<SystemExtensionRequestDelegate> delegate);

  Environment env_;
};

}  // namespace tesk::platform
