// The one observable object behind the application's window: sign-in, notices, session checks,
// server selection, connecting with recovery, traffic rates, logout and the stop before quitting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/membership/AccountSession.hpp"
#include "TeskCore/membership/AppService.hpp"
#include "TeskCore/membership/MemberCredentials.hpp"
#include "TeskCore/membership/MemberExpiry.hpp"
#include "TeskCore/membership/MemberLoginStage.hpp"
#include "TeskCore/membership/MembershipPresentation.hpp"
#include "TeskCore/membership/Notice.hpp"
#include "TeskCore/membership/RegisteredDevice.hpp"
#include "TeskCore/membership/Transport.hpp"
#include "TeskCore/openvpn/OVAllocatedTarget.hpp"
#include "TeskCore/openvpn/OVAttemptPathMonitor.hpp"
#include "TeskCore/openvpn/OVConnectionCoordinator.hpp"
#include "TeskCore/openvpn/OVInterruption.hpp"
#include "TeskCore/openvpn/OVRecoveryBudget.hpp"
#include "TeskCore/openvpn/OVTrafficSampler.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Published.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

class OVCentralAllocationProviding;
class OVAdmissionProviding;
class MemberLoginProviding;
class MemberSessionChecking;

// The wait between two session checks; throws CancellationError when its task is cancelled.
using SessionPause = std::function<Async<void>()>;
// The waits of the recovery paths, in whole seconds; throws CancellationError when cancelled.
using RecoveryPause = std::function<Async<void>(int seconds)>;
// The current wall-clock time (connectedAt, the membership's presentation).
using WallClock = std::function<WallTime()>;
// A uniformly random number below `bound` (bound >= 1).
using RandomSource = std::function<std::uint64_t(std::uint64_t bound)>;

// A random number below `bound` from the kernel's random source.
std::uint64_t kernelRandom(std::uint64_t bound);

// What the application hands the model. The defaults are the application's own values; tests
// set what they exercise.
struct AppModelArguments {
  // The membership service; the model finds its wider roles by dynamic_pointer_cast.
  std::shared_ptr<AppService> service;
  // None: no connections (supportsOVConnection() is false, connection commands do nothing).
  std::shared_ptr<OVConnectionCoordinator> connection;
  // None: an OVAttemptPathMonitor on the machine's network.
  std::shared_ptr<OVAttemptPathWatching> pathWatcher;
  bool automaticRecovery = false;
  // None: sleep the given seconds on the model's clock.
  RecoveryPause recoveryPause;
  bool enforceMembership = true;
  bool allowInitialFailover = false;
  bool capacityAwareConnections = true;
  bool centralAllocationConnections = true;
  // None: sleep 10 s on the model's clock.
  SessionPause sessionPause;
};

// Where the model runs and what it reads time and chance from.
struct AppModelEnvironment {
  // The main thread: the model, its tasks and every published change live here.
  Executor executor;
  // Monotonic time for deadlines, budgets and pauses; must outlive the model and its tasks.
  Clock& clock;
  WallClock wallClock = wallClockNow;
  RandomSource random = kernelRandom;
  Log lifecycle{"TeskVPN", "tunnel-lifecycle"};
};

// Confined to `executor`: every command, callback and published change happens there. Own it by
// the std::shared_ptr that make() returns. Its release cancels and stops nothing: tasks that hold
// it weakly (login, revocation, notices, session checks, logout, failover, traffic, coordinator
// callbacks) end quietly once it is gone; the connection sequence, the stop task and the network
// transition recovery hold it strongly until they end. Stopping the tunnel before the process
// ends is stopForTermination()'s job.
//
// Published state: screens read `x.value()` and subscribe with `x.subscribe(...)`. Only
// `transport` may be set from outside; everything else is changed by the model alone.
class AppModel : public std::enable_shared_from_this<AppModel> {
 public:
  using ConnectionState = OVConnectionCoordinator::State;

  // Installs the coordinator callbacks (holding the model weakly), replacing any earlier ones.
  static std::shared_ptr<AppModel> make(AppModelArguments arguments,
                                        AppModelEnvironment environment);
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // ---- Published state ----
  Published<std::optional<AccountSession>> account{std::nullopt};
  Published<bool> isLoggingIn{false};
  Published<std::optional<std::string>> loginError{std::nullopt};
  Published<std::vector<Notice>> notices{{}};
  Published<bool> isLoadingNotices{false};
  Published<std::optional<std::string>> noticeError{std::nullopt};
  Published<bool> hasMore{false};
  Published<Transport> transport{Transport::ov};
  Published<std::optional<std::string>> selectedServerID{std::nullopt};
  Published<bool> automaticServerSelection{true};
  Published<bool> isLoggingOut{false};
  Published<std::optional<std::string>> logoutError{std::nullopt};
  Published<bool> isRevokingDevice{false};
  Published<std::vector<RegisteredDevice>> limitDevices{{}};
  Published<std::optional<std::string>> loginStorageWarning{std::nullopt};
  Published<MemberLoginStage> loginStage{MemberLoginStage::idle};
  Published<std::optional<std::string>> expiryReminder{std::nullopt};
  Published<std::optional<WallTime>> connectedAt{std::nullopt};
  Published<std::optional<OVTrafficRates>> trafficRates{std::nullopt};
  Published<bool> interruptedConnection{false};
  Published<bool> accessRevoked{false};
  Published<std::optional<std::string>> connectionAttemptText{std::nullopt};
  Published<ConnectionState> connectionState{ConnectionState::idle};
  Published<std::optional<std::string>> connectionError{std::nullopt};

  // ---- Computed ----
  // The member login's servers; else a preview account's preview servers; else empty.
  std::vector<MemberServer> servers() const;
  std::optional<MemberServer> selectedServer() const;
  bool centralSelectionAvailable() const { return centralAllocationConnections_; }
  // Signed in, not revoked, not logging in or out, and (when enforced) an active membership.
  bool connectionEnabled() const;
  MembershipPresentation membership() const;
  // A coordinator was given and the service issues OpenVPN admissions.
  bool supportsOVConnection() const;
  // The service provides logins with saved and automatic login.
  bool isMemberTrial() const;
  std::string loginStageText() const;
  std::string connectionStatusText() const;
  std::string connectionButtonTitle() const;
  std::string membershipSummary() const;
  // "HH:MM:SS" since connectedAt (hours not wrapped); "00:00:00" without it or before it.
  std::string connectionDuration(WallTime now) const;

  // ---- Server selection (throw MemberFailure(invalidInput) and change nothing when refused) ----
  void selectServer(const std::string& id);
  void selectAutomaticServer();

  // ---- Login ----
  void login(const std::string& username, const std::string& password, bool remember,
             bool automatic);
  // At most once in the model's life.
  Async<void> tryAutomaticLogin();
  void cancelLogin();
  Async<std::optional<MemberCredentials>> savedLogin();
  void revokeSelectedDevice(std::int64_t registrationId, bool confirmed);
  void revokeSelectedDevices(const std::vector<std::int64_t>& registrationIds, bool confirmed);
  void dismissExpiryReminder();

  // ---- Connection ----
  // The power button: cancel a running sequence, stop a tunnel, or start a connection.
  void toggleConnection();
  void setForeground(bool active);
  void recordUserActivity();
  // "—" without rates, else the download (or upload) rate in Mbit/s with two decimals.
  std::string trafficText(bool download) const;
  Async<void> qualificationInterruptTransport();

  // ---- Notices, logout ----
  void loadNoticesIfNeeded();
  void loadNotices(bool refresh);
  Async<void> refreshNotices();
  void logout();

  // ---- Quitting ----
  // Ends every task and stops the tunnel; throws when the application must not quit. A running
  // logout is waited for first, at most logoutWaitBeforeQuit seconds. When it throws, the member
  // may still be signed in: session checks start again as with resumeAfterRefusedTermination().
  Async<void> stopForTermination();
  // For the caller of stopForTermination() when a later step of its quit or uninstall failed
  // and the application keeps running: while the member is still signed in (and not logging
  // out), session checks start again, so a revoked device is still noticed. Does nothing while
  // they run.
  void resumeAfterRefusedTermination();

  // How long quitting waits for a running logout: the logout's tunnel stop (the system tunnel
  // client gives up after 10 s) and the clearing of the saved login that follows it; the
  // "device-logout" request after that (up to 20 s offline) is not waited for in full.
  static constexpr double logoutWaitBeforeQuit = 12;

  // ---- Inner state, read-only (diagnostics and tests) ----
  bool terminationBlocked() const { return terminationBlocked_; }
  bool automaticLoginAttempted() const { return automaticLoginAttempted_; }
  bool holdsLimitCredentials() const { return limitCredentials_.has_value(); }
  bool manualStopRequested() const { return manualStopRequested_; }
  bool isForeground() const { return isForeground_; }
  double lastActivity() const { return lastActivity_; }
  int recoveryCount() const { return recoveryCount_; }
  bool sequenceActive() const { return sequenceActive_; }
  bool hasConnectionTask() const { return connectionTask_.valid(); }
  bool hasSessionTask() const { return sessionTask_.valid(); }
  bool hasRecoveryTask() const { return recoveryTask_.valid(); }
  bool hasTrafficTask() const { return trafficTask_.valid(); }
  bool recoveryDeferredToForeground() const { return recoveryOnForeground_.has_value(); }

 private:
  AppModel(AppModelArguments arguments, AppModelEnvironment environment);
  void installCoordinatorCallbacks();

  // Roles of the service (null when it does not play them).
  std::shared_ptr<MemberLoginProviding> loginProvider() const;
  std::shared_ptr<OVAdmissionProviding> admissionProvider() const;
  std::shared_ptr<OVCentralAllocationProviding> allocationProvider() const;
  std::shared_ptr<MemberSessionChecking> sessionChecker() const;

  // Starts `body` as a main-thread task that begins after the caller's current step, as a
  // task enqueued on the main thread would.
  TaskHandle<void> startTask(Async<void> body);

  // Login.
  static Async<void> runLogin(std::weak_ptr<AppModel> weak, std::shared_ptr<AppService> service,
                              std::string username, std::string password, bool remember,
                              bool automatic, std::string generation);
  static Async<void> runRevocation(std::weak_ptr<AppModel> weak,
                                   std::shared_ptr<MemberLoginProviding> service,
                                   std::vector<RegisteredDevice> devices,
                                   MemberCredentials credentials);
  void publishLoginSuccess(AccountSession session);
  void publishLoginFailure(std::exception_ptr error, const std::string& username,
                           const std::string& password);
  void clearLimitCredentials();

  // Session checks, notices, logout.
  void startSessionChecks();
  static Async<void> runSessionChecks(std::weak_ptr<AppModel> weak, std::string generation,
                                      std::int64_t registrationId,
                                      std::shared_ptr<MemberSessionChecking> checker);
  // The end of access; true when it signed the member out, false to retry next cycle.
  static Async<bool> endAccess(std::weak_ptr<AppModel> weak,
                               std::shared_ptr<MemberSessionChecking> checker);
  bool sessionStillCurrent(const std::string& generation, std::int64_t registrationId) const;
  static Async<void> runNoticeFetch(std::weak_ptr<AppModel> weak,
                                    std::shared_ptr<AppService> service, std::int64_t offset,
                                    std::string generation, bool refresh);
  static Async<void> runLogout(std::weak_ptr<AppModel> weak,
                               std::shared_ptr<MemberLoginProviding> service);
  // Waits for the running logout task, at most logoutWaitBeforeQuit seconds.
  Async<void> awaitLogoutBeforeQuit();
  Async<void> stopTasksAndTunnelForTermination();
  void resetSession();

  // Connection state (coordinator callbacks, traffic).
  void onCoordinatorStateChange(ConnectionState state);
  void onUnexpectedDisconnection(OVInterruption interruption);
  void updateTrafficMonitoring(ConnectionState state);
  static Async<void> runTrafficSampling(std::weak_ptr<AppModel> weak,
                                        std::shared_ptr<OVConnectionCoordinator> coordinator);
  void resetTraffic();

  // Connection sequences and recoveries.
  void startConnection();
  void startStopTask();
  static Async<void> runStop(std::shared_ptr<AppModel> self);
  static Async<void> runSequence(std::shared_ptr<AppModel> self, std::string selected,
                                 double startedAt, std::vector<std::string> candidates,
                                 bool fromRecovery);
  void onPathChanged();
  Async<void> connectCentral(std::shared_ptr<OVCentralAllocationProviding> service,
                             std::string selected, double startedAt, bool transitionRecovery);
  // Hands an allocated target back to the service in a task nobody awaits.
  void discardTarget(std::shared_ptr<OVCentralAllocationProviding> service,
                     OVAllocatedTarget target);
  Async<void> connectCapacityAware(std::shared_ptr<OVAdmissionProviding> service,
                                   std::string selected, bool recovery,
                                   std::vector<std::string> recoveryCandidates, double startedAt);
  Async<void> connectPlain(std::shared_ptr<OVAdmissionProviding> service,
                           std::vector<std::string> candidates);
  void recoverAfterNetworkTransition();
  static Async<void> runTransitionRecovery(std::shared_ptr<AppModel> self, std::string selected,
                                           std::string generation);
  void scheduleRecovery(OVInterruption interruption);
  static Async<void> runFailover(std::weak_ptr<AppModel> weak,
                                 std::shared_ptr<OVConnectionCoordinator> coordinator,
                                 std::vector<std::string> candidates);
  // The connection-failure text: an error's own Korean message, or a fixed text with a
  // technical tag for errors that have none.
  static std::string connectionFailureText(std::exception_ptr error);
  // Settles how a connection sequence on `coordinator` ended: after a cancellation a tunnel it
  // left up is taken down (a failure to do so is published); any other failure is published as
  // the connection error when `publishFailure` holds.
  static Async<void> settleSequenceFailure(std::shared_ptr<AppModel> self,
                                           std::shared_ptr<OVConnectionCoordinator> coordinator,
                                           std::exception_ptr failure, bool publishFailure);
  // Publishes the end of a connection sequence: no attempt text, the coordinator's state.
  void endSequence(const OVConnectionCoordinator& coordinator);

  Executor executor_;
  Clock& clock_;
  WallClock wallClock_;
  RandomSource random_;

  std::optional<MemberCredentials> limitCredentials_;
  bool automaticLoginAttempted_ = false;
  bool terminationBlocked_ = false;
  std::shared_ptr<AppService> service_;
  TaskHandle<void> loginTask_;
  TaskHandle<void> noticeTask_;
  std::string loginID_;
  std::string noticeID_;
  std::int64_t nextNoticeOffset_ = 0;
  bool noticesLoadAttempted_ = false;
  bool enforceMembership_;
  bool allowInitialFailover_;
  TaskHandle<void> trafficTask_;
  OVTrafficSampler trafficSampler_;
  std::shared_ptr<OVConnectionCoordinator> connection_;
  TaskHandle<void> connectionTask_;
  TaskHandle<void> recoveryTask_;
  Log lifecycle_;
  bool manualStopRequested_ = false;
  int recoveryCount_ = 0;
  OVRecoveryBudget recoveryBudget_;
  TaskHandle<void> sessionTask_;
  // Kept only so that quitting can wait for it; the logout itself never reads it.
  TaskHandle<void> logoutTask_;
  SessionPause sessionPause_;
  std::optional<std::string> recoveryOnForeground_;
  bool isForeground_ = true;
  double lastActivity_;
  std::optional<std::vector<std::string>> recoveryCandidates_;
  bool automaticRecovery_;
  bool capacityAwareConnections_;
  bool centralAllocationConnections_;
  RecoveryPause recoveryPause_;
  bool sequenceActive_ = false;
  bool sequenceCancelled_ = false;
  std::shared_ptr<OVAttemptPathWatching> pathWatcher_;
};

}  // namespace tesk
