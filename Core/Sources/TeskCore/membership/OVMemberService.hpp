// The one object through which the application talks to the membership service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TeskCore/membership/AppleClientPlatform.hpp"
#include "TeskCore/membership/LoginVault.hpp"
#include "TeskCore/membership/MemberCredentials.hpp"
#include "TeskCore/membership/MemberLogin.hpp"
#include "TeskCore/membership/MemberSessionChecking.hpp"
#include "TeskCore/membership/OVCentralAllocationProviding.hpp"
#include "TeskCore/membership/OVTrustPolicy.hpp"
#include "TeskCore/membership/ServerDirectorySnapshot.hpp"
#include "TeskCore/openvpn/OVAllocatedTarget.hpp"
#include "TeskCore/openvpn/OVAllocationBinding.hpp"
#include "TeskCore/openvpn/OVAllocationSelection.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"

namespace tesk {

class Clock;
class MemberAPI;
class MemberTransport;
class OVCentralAllocationAPI;

// Signs a member in (device login with registration, server directory, account profile,
// remembering the login), keeps the signed-in state, checks the session, signs out, revokes
// another device at the device limit and passes notice pages through.
//
// Threading: like an actor on the caller's serial executor. Every operation must be awaited
// from tasks on one serial executor (the application's main thread); state is touched only
// there, and every wait (a request, a vault call) lets other callers in.
//
// Exclusion: login, logout (clearSavedLogin) and revocation - and the allocation and admission
// operations that share this state - are guarded by one `busy` flag. One that finds it set is
// refused at once with OVFailure(unavailable) (an admission with unqualifiedServer, below);
// nothing queues. Session checks, notice pages,
// saved- and automatic-login queries and discardRevokedSession() are never refused.
//
// Session capture: an operation that waits captures what it works for and checks it again after
// every wait. Besides the registration (credentials and member) the service keeps a session
// generation, advanced by every unregistration and by discardRevokedSession(); a login captures
// it once it is about to register and, when it has moved on (the session was discarded under
// it), logs its own new registration out again and fails with CancellationError instead of
// committing a registration the service no longer holds credentials for. The allocation epoch
// (renewed at every unregistration) is kept for the allocation side in the same way.
//
// Device login and device logout run shielded: the caller's cancellation is seen after the
// server has answered, so the registration held here always matches what the server was told.
//
// Allocation and admission (OVAdmissionProviding, OVCentralAllocationProviding) join the `busy`
// exclusion: an allocation that finds it set is refused with OVFailure(unavailable), an
// admission with OVFailure(unqualifiedServer). Both capture the allocation epoch, the credentials
// and the registration id, and end with CancellationError when these changed at a later check.
// An allocation target is admitted at most once, and only the target of the latest allocation;
// a 429 answer blocks allocations (not admissions) until its time is up, across logins.
class OVMemberService final : public OVCentralAllocationProviding,
                              public MemberSessionChecking,
                              public std::enable_shared_from_this<OVMemberService> {
 public:
  // Checks, failing with MemberFailure: with independentPins 1 to 256 nodes, each pinned; with
  // centralHTTPS at most 256; node ids pairwise distinct (else transportNotVerified). The
  // registration node ids (absent: the node ids in order) hold 1 to 256 distinct entries of 1 to
  // 128 UTF-8 bytes (else invalidInput). `notices` answers notices(); only its notice pages are
  // used. `clock` (monotonic seconds) times allocations, their pauses and blocks and the
  // admitted material's deadline; it must outlive the service.
  static std::shared_ptr<OVMemberService> make(
      std::vector<QualifiedOVNode> nodes, std::shared_ptr<MemberTransport> transport,
      std::shared_ptr<LoginVault> vault, AppleClientPlatform platform, OVTrustPolicy trustPolicy,
      std::optional<std::vector<std::string>> registrationSupportedNodeIDs,
      std::shared_ptr<AppService> notices, Clock& clock);

  ~OVMemberService() override;
  OVMemberService(const OVMemberService&) = delete;
  OVMemberService& operator=(const OVMemberService&) = delete;

  // AppService: the login without remembering (a saved login is deleted) and the notice pages.
  Async<AccountSession> login(std::string username, std::string password) override;
  Async<NoticePage> notices(std::int64_t offset) override;

  // MemberLoginProviding. The progress callback hears `authenticating` (first, also when the
  // login is refused) and `loadingDirectory`, from inside the service.
  Async<AccountSession> login(std::string username, std::string password, bool remember) override;
  Async<AccountSession> login(std::string username, std::string password, bool remember,
                              MemberLoginProgress progress) override;
  Async<std::optional<MemberCredentials>> savedLogin() override;
  Async<std::optional<MemberCredentials>> automaticLogin() override;
  Async<void> setAutomaticLoginEnabled(bool enabled) override;
  // Logout: deletes the saved login and turns automatic login off, then ends the registration
  // ("device-logout"). A failed device logout leaves the session as it was (the saved login is
  // already gone); a failed vault call sends nothing. Not signed in, it only clears the vault.
  Async<void> clearSavedLogin() override;
  // Only while nothing is registered (the device-limit screen); for another device of the member.
  Async<void> revokeDevice(RegisteredDevice device, MemberCredentials credentials) override;

  // MemberSessionChecking. checkSession: not signed in -> MemberFailure(deviceRevoked); a reply
  // that arrives after the session changed -> CancellationError. discardRevokedSession: forgets
  // the session without a request, then clears the vault's saved login.
  Async<bool> checkSession(bool userActive) override;
  Async<void> discardRevokedSession() override;

  // OVCentralAllocationProviding. allocate: "server-allocate" with one fresh request id (32
  // lower-case hex digits) for all its requests, asking again after 1 s pauses while the
  // member's previous connection is being released (at most 10 requests within 12 s of the
  // start). Returns the service's choice, none when it said to wait, or - when it gave no usable
  // answer before any pending answer - a "fallback" pick among the session's servers not yet
  // attempted. Failures:
  // - OVFailure(unavailable): busy, signed out, deadline not finite or not after now;
  // - OVAllocationFailure::throttled(seconds left, rounded up) while blocked after a 429; the 429
  //   itself blocks for its hint (1...3600 s; 3600 without one);
  // - MemberFailure(invalidInput): more than 5 attempted ids or a request field out of bounds;
  // - OVFailure(connectionAttemptTimedOut): the deadline passed before a request could go out,
  //   while one was in flight, or before the target was made;
  // - OVAllocationFailure(previousPending): still pending at the pause limits, or no server
  //   left for a fallback; (rejected): any other refusal;
  // - in a recovery, before a pending answer, a transport failure is passed on unchanged;
  // - CancellationError: the caller was cancelled or the session changed.
  using OVCentralAllocationProviding::allocate;
  Async<std::optional<OVAllocatedTarget>> allocate(std::set<std::string> attempted, double deadline,
                                                   bool recovery) override;
  // "tcp-connect" for a server of the session without an allocation binding. Refused with
  // OVFailure(unqualifiedServer), sending nothing, while busy, signed out or for a server that
  // is not among the session's nodes; MemberFailure(invalidInput) for a device id the platform
  // does not accept; the request's own failures are passed on; CancellationError when the
  // caller was cancelled or the session changed meanwhile (the ticket is then dropped unused).
  Async<std::shared_ptr<OVTicketLease>> admission(std::string serverID) override;
  // The same with the target's binding, for the target the latest allocate() returned: the
  // stored target is taken first, so a second call, a stale or a discarded target fails with
  // OVFailure(ticketAlreadyUsed).
  Async<std::shared_ptr<OVTicketLease>> admission(OVAllocatedTarget target) override;
  // Forgets `target` when it is the one stored; never fails, never waits.
  Async<void> discardAllocation(OVAllocatedTarget target) override;

  // For tests and diagnostics: whether a registration is held and a guarded operation runs.
  bool holdsRegistration() const { return credentials_.has_value() && member_.has_value(); }
  bool busy() const { return busy_; }
  const std::vector<QualifiedOVNode>& sessionNodes() const { return sessionNodes_; }

 private:
  OVMemberService(std::vector<QualifiedOVNode> nodes, std::shared_ptr<MemberTransport> transport,
                  std::shared_ptr<LoginVault> vault, AppleClientPlatform platform,
                  OVTrustPolicy trustPolicy, std::vector<std::string> registrationSupportedNodeIDs,
                  std::shared_ptr<AppService> notices, Clock& clock);

  // Clears `busy` on every way out of a guarded operation.
  class BusyGuard {
   public:
    explicit BusyGuard(OVMemberService& service) : service_(service) { service_.busy_ = true; }
    ~BusyGuard() { service_.busy_ = false; }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

   private:
    OVMemberService& service_;
  };
  struct ServerList;
  // What an allocation or admission works for, taken when it starts.
  struct SessionCapture {
    std::string allocationEpoch;
    MemberCredentials credentials;
    MemberLogin member;
  };

  SessionCapture captureSession() const;
  // Throws CancellationError unless the epoch, the registration id and the credentials are still
  // those of `session`.
  void ensureCurrent(const SessionCapture& session) const;
  // One "server-allocate" request and the reading of its reply.
  Async<OVAllocationSelection> selectServer(const OVCentralAllocationAPI& api,
                                            const SessionCapture& session,
                                            const std::string& requestID,
                                            const std::set<std::string>& eligible,
                                            const std::set<std::string>& attempted, double deadline,
                                            bool preserveTransportFailure);
  // Stores and returns the target for `serverID` (none: previousPending).
  Async<OVAllocatedTarget> prepareTarget(const SessionCapture& session,
                                         const std::string& requestID, double deadline,
                                         std::optional<std::string> serverID, std::string mode,
                                         double previousWaitSeconds);
  Async<std::shared_ptr<OVTicketLease>> fetchAdmission(
      std::string serverID, std::optional<OVAllocationBinding> allocation);

  // The device id from the vault, checked against the platform, and a MemberAPI for it.
  Async<MemberAPI> memberAPI();
  // Ends the held registration ("device-logout", shielded) and clears the session; renews the
  // allocation epoch and advances the session generation first, whatever follows. Sends nothing
  // when no registration is held. A failed device logout is thrown with the session kept.
  Async<void> unregister(const MemberAPI& api);
  // Undoes a login that registered `member` for `credentials`, then rethrows `cause` (or
  // OVFailure(cleanupFailed) when the undoing fails).
  Async<void> undoLogin(const MemberAPI& api, const MemberCredentials& credentials,
                        const MemberLogin& member, std::exception_ptr cause);
  // Clears the registration, the session nodes and the kept directory; the password's memory is
  // overwritten.
  void forgetSession();
  // Throws CancellationError when the session generation moved on from `generation`.
  void ensureSameSession(std::uint64_t generation) const;
  ServerList serverList(const ServerDirectory& directory) const;

  std::shared_ptr<MemberTransport> transport_;
  std::shared_ptr<LoginVault> vault_;
  std::shared_ptr<AppService> notices_;
  Clock& clock_;
  std::vector<QualifiedOVNode> nodes_;
  std::vector<std::string> registrationSupportedNodeIDs_;
  OVTrustPolicy trustPolicy_;
  std::vector<QualifiedOVNode> sessionNodes_;
  ServerDirectorySnapshot directoryState_;
  // Allocation side: renewed by every unregistration; captured by allocations and admissions.
  std::string allocationEpoch_;
  std::map<std::string, OVAllocatedTarget> preparedAllocations_;
  double allocationBlockedUntil_ = 0;
  AppleClientPlatform platform_;
  std::optional<MemberCredentials> credentials_;
  std::optional<MemberLogin> member_;
  bool busy_ = false;
  std::uint64_t sessionGeneration_ = 0;
};

}  // namespace tesk
