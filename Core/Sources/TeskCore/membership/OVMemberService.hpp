// The one object through which the application talks to the membership service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/membership/AppleClientPlatform.hpp"
#include "TeskCore/membership/LoginVault.hpp"
#include "TeskCore/membership/MemberLoginProviding.hpp"
#include "TeskCore/membership/MemberSessionChecking.hpp"
#include "TeskCore/membership/OVTrustPolicy.hpp"
#include "TeskCore/membership/ServerDirectorySnapshot.hpp"
#include "TeskCore/openvpn/OVAllocatedTarget.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"

namespace tesk {

class MemberAPI;
class MemberTransport;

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
// refused at once with OVFailure(unavailable); nothing queues. Session checks, notice pages,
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
// The allocation and admission operations (OVAdmissionProviding, OVCentralAllocationProviding)
// come with the OpenVPN path: they join the `busy` exclusion, capture `allocationEpoch_`, the
// credentials and the registration id, and find their nodes in `sessionNodes_`. Until then the
// service plays MemberLoginProviding and MemberSessionChecking.
class OVMemberService final : public MemberLoginProviding,
                              public MemberSessionChecking,
                              public std::enable_shared_from_this<OVMemberService> {
 public:
  // Checks, failing with MemberFailure: with independentPins 1 to 256 nodes, each pinned; with
  // centralHTTPS at most 256; node ids pairwise distinct (else transportNotVerified). The
  // registration node ids (absent: the node ids in order) hold 1 to 256 distinct entries of 1 to
  // 128 UTF-8 bytes (else invalidInput). `notices` answers notices(); only its notice pages are
  // used.
  static std::shared_ptr<OVMemberService> make(
      std::vector<QualifiedOVNode> nodes, std::shared_ptr<MemberTransport> transport,
      std::shared_ptr<LoginVault> vault, AppleClientPlatform platform, OVTrustPolicy trustPolicy,
      std::optional<std::vector<std::string>> registrationSupportedNodeIDs,
      std::shared_ptr<AppService> notices);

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
  // Logout: ends the registration ("device-logout"), then deletes the saved login and turns
  // automatic login off. A failed device logout leaves the session and the saved login as they
  // were; not signed in, it sends nothing and only clears the vault.
  Async<void> clearSavedLogin() override;
  // Only while nothing is registered (the device-limit screen); for another device of the member.
  Async<void> revokeDevice(RegisteredDevice device, MemberCredentials credentials) override;

  // MemberSessionChecking. checkSession: not signed in -> MemberFailure(deviceRevoked); a reply
  // that arrives after the session changed -> CancellationError. discardRevokedSession: forgets
  // the session without a request, then clears the vault's saved login.
  Async<bool> checkSession(bool userActive) override;
  Async<void> discardRevokedSession() override;

  // For tests and diagnostics: whether a registration is held and a guarded operation runs.
  bool holdsRegistration() const { return credentials_.has_value() && member_.has_value(); }
  bool busy() const { return busy_; }
  const std::vector<QualifiedOVNode>& sessionNodes() const { return sessionNodes_; }

 private:
  OVMemberService(std::vector<QualifiedOVNode> nodes, std::shared_ptr<MemberTransport> transport,
                  std::shared_ptr<LoginVault> vault, AppleClientPlatform platform,
                  OVTrustPolicy trustPolicy, std::vector<std::string> registrationSupportedNodeIDs,
                  std::shared_ptr<AppService> notices);

  class BusyGuard;
  struct ServerList;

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
