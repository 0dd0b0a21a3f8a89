/*
 * Implements the member service. make checks the configured nodes and registration ids. login ends
 * any held registration, registers the device, loads the directory and profile and saves or clears
 * the vault login, then commits servers and registration; a failure after registering goes through
 * undoLogin. unregister and forgetSession tear the session down; sessionGeneration_, advanced by
 * unregister and discardRevokedSession, lets a waiting login notice that its session was replaced.
 * busy_ with BusyGuard keeps login, logout and revocation from overlapping.
 */
#include "TeskCore/membership/OVMemberService.hpp"

#include <set>

#include "TeskCore/membership/LoginInput.hpp"
#include "TeskCore/membership/MemberAPI.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberTransport.hpp"
#include "TeskCore/membership/NoticePage.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPlatform/secrets/SecretBytes.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

namespace {

// A function-local static is built once, on first use; its initialisation is thread-safe under
// C++11.
const Log& serviceLog() {
  static const Log log("TeskVPN", "tunnel-lifecycle");
  return log;
}

// These caps bound both the node list and the registration id list; the id limit counts bytes of
// the std::string.
constexpr std::size_t kMaximumNodes = 256;
constexpr std::size_t kMaximumNodeIDBytes = 128;

// A short name of a failure for the log; never its content beyond the kind.
std::string describe(std::exception_ptr error) {
  // The first matching handler wins, so the specific kinds must stay above std::exception and the
  // catch-all. `error` must be non-null, because rethrowing a null exception_ptr is undefined.
  try {
    std::rethrow_exception(error);
  } catch (const MemberFailure& failure) {
    return std::string("MemberFailure.") + MemberFailure::name(failure.kind());
  } catch (const OVFailure& failure) {
    return std::string("OVFailure.") + OVFailure::name(failure.kind());
  } catch (const CancellationError&) {
    return "cancelled";
  } catch (const std::exception& other) {
    return "other failure";
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

// Built by serverList from a directory; at commit, login moves the nodes into sessionNodes_ and
// the servers into member_.
struct OVMemberService::ServerList {
  std::vector<QualifiedOVNode> nodes;
  std::vector<MemberServer> servers;
};

std::shared_ptr<OVMemberService> OVMemberService::make(
    std::vector<QualifiedOVNode> nodes, std::shared_ptr<MemberTransport> transport,
    std::shared_ptr<LoginVault> vault, AppleClientPlatform platform, OVTrustPolicy trustPolicy,
    std::optional<std::vector<std::string>> registrationSupportedNodeIDs,
    std::shared_ptr<AppService> notices, Clock& clock) {
  // With pinned trust an empty node list is refused. centralHTTPS accepts one, because serverList
  // then takes its nodes from the directory.
  const bool pinned = trustPolicy == OVTrustPolicy::independentPins;
  if (nodes.size() > kMaximumNodes || (pinned && nodes.empty())) {
    throw MemberFailure(MemberFailure::Kind::transportNotVerified);
  }
  std::set<std::string> nodeIDs;
  for (const auto& node : nodes) {
    // One throw serves both checks, so duplicate ids are refused under either policy. Example:
    // independentPins with two pinned nodes both named "a" fails on the second insert.
    if ((pinned && !node.caSHA256()) || !nodeIDs.insert(node.id()).second) {
      throw MemberFailure(MemberFailure::Kind::transportNotVerified);
    }
  }
  std::vector<std::string> registrationIDs;
  // A supplied list is checked the same way as the default one. Example: centralHTTPS with no
  // nodes and no list leaves registrationIDs empty, giving invalidInput.
  if (registrationSupportedNodeIDs) {
    registrationIDs = std::move(*registrationSupportedNodeIDs);
  } else {
    for (const auto& node : nodes) registrationIDs.push_back(node.id());
  }
  std::set<std::string> seen;
  if (registrationIDs.empty() || registrationIDs.size() > kMaximumNodes) {
    throw MemberFailure(MemberFailure::Kind::invalidInput);
  }
  for (const auto& id : registrationIDs) {
    // size() counts bytes, so the limit is 128 UTF-8 bytes, not characters.
    if (id.empty() || id.size() > kMaximumNodeIDBytes || !seen.insert(id).second) {
      throw MemberFailure(MemberFailure::Kind::invalidInput);
    }
  }
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr, because its coroutines call shared_from_this.
  return std::shared_ptr<OVMemberService>(
      new OVMemberService(std::move(nodes), std::move(transport), std::move(vault), platform,
                          trustPolicy, std::move(registrationIDs), std::move(notices), clock));
}

// Each instance starts with its own fresh allocation epoch.
OVMemberService::OVMemberService(std::vector<QualifiedOVNode> nodes,
                                 std::shared_ptr<MemberTransport> transport,
                                 std::shared_ptr<LoginVault> vault, AppleClientPlatform platform,
                                 OVTrustPolicy trustPolicy,
                                 std::vector<std::string> registrationSupportedNodeIDs,
                                 std::shared_ptr<AppService> notices, Clock& clock)
    : transport_(std::move(transport)),
      vault_(std::move(vault)),
      notices_(std::move(notices)),
      clock_(clock),
      nodes_(std::move(nodes)),
      registrationSupportedNodeIDs_(std::move(registrationSupportedNodeIDs)),
      trustPolicy_(trustPolicy),
      allocationEpoch_(crypto::uuidString()),
      platform_(platform) {}

OVMemberService::~OVMemberService() = default;

// The device id is read from the vault on every call; one the platform refuses gives invalidInput
// before any request goes out.
Async<MemberAPI> OVMemberService::memberAPI() {
  std::string deviceID = co_await vault_->deviceID();
  if (!accepts(platform_, deviceID)) throw MemberFailure(MemberFailure::Kind::invalidInput);
  co_return MemberAPI(transport_, std::move(deviceID), platform_);
}

// Compared against the counter that unregister and discardRevokedSession advance.
void OVMemberService::ensureSameSession(std::uint64_t generation) const {
  if (generation != sessionGeneration_) throw CancellationError();
}

Async<void> OVMemberService::unregister(const MemberAPI& api) {
  // Keeps the service alive across the wait below.
  auto self = shared_from_this();
  // The epoch, prepared targets and generation change before any wait, so other waiting operations
  // see the change at their next check even when the logout then fails.
  allocationEpoch_ = crypto::uuidString();
  preparedAllocations_.clear();
  ++sessionGeneration_;
  if (credentials_ && member_) {
    // Copied before waiting, since credentials_ and member_ can change while the request is out.
    const MemberCredentials credentials = *credentials_;
    const std::int64_t registrationID = member_->registrationId;
    serviceLog().info("ending device registration ", registrationID);
    auto request = api.logout(credentials, registrationID);
    co_await shielded(std::move(request));
  }
  // Reached only when no logout was needed or the logout succeeded; a thrown logout failure skips
  // this and keeps the session.
  forgetSession();
}

// The password is overwritten before reset() destroys the optional.
void OVMemberService::forgetSession() {
  if (credentials_) platform::wipeString(credentials_->password);
  credentials_.reset();
  member_.reset();
  sessionNodes_.clear();
  directoryState_.clear();
}

Async<void> OVMemberService::undoLogin(const MemberAPI& api, const MemberCredentials& credentials,
                                       const MemberLogin& member, std::exception_ptr cause) {
  serviceLog().notice("undoing login after ", describe(cause));
  // The registration this login made, put back if a discard cleared it meanwhile, so that it is
  // logged out and not left behind on the server.
  credentials_ = credentials;
  member_ = member;
  // Each step records its outcome, and the throw happens outside the handler. This unregister also
  // advances the generation once more.
  bool undone = false;
  try {
    co_await unregister(api);
    undone = true;
  } catch (...) {
    serviceLog().error("device logout while undoing a login failed: ",
                       describe(std::current_exception()));
  }
  if (!undone) throw OVFailure(OVFailure::Kind::cleanupFailed);
  // The vault is cleared only after the device logout succeeded; a vault failure also becomes
  // cleanupFailed.
  try {
    co_await vault_->clearLogin();
    undone = true;
  } catch (...) {
    undone = false;
  }
  if (!undone) throw OVFailure(OVFailure::Kind::cleanupFailed);
  // Both steps succeeded, so the caller sees the original reason the login failed. This function
  // always ends by throwing.
  std::rethrow_exception(cause);
}

// centralHTTPS keeps entries with an OpenVPN endpoint that are not marked offline; an absent
// `online` counts as online. Each kept server gets one port and the protocol "openvpn". Example:
// online=false is skipped; online absent with an endpoint is kept. The list returned is never
// empty.
OVMemberService::ServerList OVMemberService::serverList(const ServerDirectory& directory) const {
  ServerList list;
  if (trustPolicy_ == OVTrustPolicy::centralHTTPS) {
    list.nodes = directory.centralOVNodes();
    for (const auto& entry : directory.servers) {
      if ((entry.online && !*entry.online) || !entry.transports.openvpn) continue;
      const auto& endpoint = *entry.transports.openvpn;
      list.servers.push_back(MemberServer{entry.id, entry.name, entry.country, endpoint.host,
                                          std::vector<std::int64_t>{endpoint.port},
                                          std::vector<std::string>{"openvpn"}});
    }
    if (list.servers.empty()) throw MemberFailure(MemberFailure::Kind::noAvailableServers);
  } else {
    list.nodes = nodes_;
    list.servers = directory.qualifiedServers(nodes_);
    if (list.servers.empty()) throw MemberFailure(MemberFailure::Kind::transportNotVerified);
  }
  return list;
}

// The shorter overloads forward with remember false and no progress callback.
Async<AccountSession> OVMemberService::login(std::string username, std::string password) {
  co_return co_await login(std::move(username), std::move(password), false, nullptr);
}

Async<AccountSession> OVMemberService::login(std::string username, std::string password,
                                             bool remember) {
  co_return co_await login(std::move(username), std::move(password), remember, nullptr);
}

Async<AccountSession> OVMemberService::login(std::string username, std::string password,
                                             bool remember, MemberLoginProgress progress) {
  auto self = shared_from_this();
  if (progress) progress(MemberLoginStage::authenticating);
  // The test and BusyGuard's setting of busy_ have no wait between them, so on the serial executor
  // no other guarded operation slips in. The guard clears the flag on return and on throw.
  if (busy_) throw OVFailure(OVFailure::Kind::unavailable);
  BusyGuard guard(*this);

  const MemberCredentials credentials{LoginInput::username(username), std::move(password)};
  const MemberAPI api = co_await memberAPI();
  co_await checkCancellation();

  // An earlier registration and its saved login are ended first; any failure aborts with
  // cleanupFailed rather than holding two registrations.
  if (member_) {
    bool ended = false;
    try {
      co_await unregister(api);
      co_await vault_->clearLogin();
      ended = true;
    } catch (...) {
      serviceLog().error("ending the held registration failed: ",
                         describe(std::current_exception()));
    }
    if (!ended) throw OVFailure(OVFailure::Kind::cleanupFailed);
  }

  // From here on the login works for the session of this generation only.
  const std::uint64_t generation = sessionGeneration_;
  const std::vector<std::string> supportedNodes = registrationSupportedNodeIDs_;
  auto request = api.login(credentials, supportedNodes);
  // Shielded, so the reply is received even if the caller was cancelled. The registration is
  // stored at once, before any further wait, so a logout or discard during the later waits still
  // ends it.
  const MemberLogin registered = co_await shielded(std::move(request));
  serviceLog().info("device registered as ", registered.registrationId);
  credentials_ = credentials;
  member_ = registered;

  std::exception_ptr failure;
  ServerList list;
  std::optional<MemberProfile> profile;
  try {
    // After each wait, two checks follow: whether the session was replaced (CancellationError) and
    // whether the caller was cancelled.
    ensureSameSession(generation);
    co_await checkCancellation();
    if (progress) progress(MemberLoginStage::loadingDirectory);
    ServerDirectory directory = co_await api.directory(credentials, registered.registrationId);
    ensureSameSession(generation);
    // The directory is kept only once the session is known to be unchanged.
    directoryState_.accept(directory);
    co_await checkCancellation();
    list = serverList(directory);

    // A profile failure is tolerated, and the login returns without a profile, except for a
    // cancellation, which fails the whole login.
    std::exception_ptr profileFailure;
    try {
      profile = co_await api.profile(credentials);
    } catch (...) {
      profileFailure = std::current_exception();
    }
    if (profileFailure) {
      if (isCancellation(profileFailure)) throw CancellationError();
      serviceLog().notice("signed in without a profile: ", describe(profileFailure));
    }
    ensureSameSession(generation);
    co_await checkCancellation();
    // Without remember, any earlier saved login is removed.
    if (remember) {
      co_await vault_->saveLogin(credentials, true);
    } else {
      co_await vault_->clearLogin();
    }
    ensureSameSession(generation);
    co_await checkCancellation();
  } catch (...) {
    failure = std::current_exception();
  }
  // co_await is ill-formed inside a catch handler, so the failure is awaited here. undoLogin
  // always throws, so the commit below runs only without a failure.
  if (failure) {
    co_await undoLogin(api, credentials, registered, failure);
  }

  // Commit: nothing waits between the last check and here.
  std::string selected = list.servers.front().id;
  if (registered.selectedServerId) {
    for (const auto& server : list.servers) {
      if (server.id == *registered.selectedServerId) selected = server.id;
    }
  }
  std::vector<std::string> serverIDs;
  for (const auto& server : list.servers) serverIDs.push_back(server.id);
  // The registration id and transport policy come from the service's reply; the server list is the
  // one just filtered.
  sessionNodes_ = std::move(list.nodes);
  member_ = MemberLogin{registered.registrationId, registered.transportPolicy, selected,
                        std::move(list.servers), std::move(serverIDs)};
  serviceLog().info("signed in with registration ", registered.registrationId);
  AccountSession session(credentials.username, member_, std::move(profile), false, {});
  co_return session;
}

Async<std::optional<MemberCredentials>> OVMemberService::savedLogin() {
  co_return co_await vault_->savedLogin();
}

Async<std::optional<MemberCredentials>> OVMemberService::automaticLogin() {
  // Named first: g++ 12 miscompiles a co_await inside a condition.
  const bool enabled = co_await vault_->automaticLoginEnabled();
  // When automatic login is off, the saved login is not read.
  if (!enabled) co_return std::nullopt;
  co_return co_await vault_->savedLogin();
}

Async<void> OVMemberService::setAutomaticLoginEnabled(bool enabled) {
  co_await vault_->setAutomaticLoginEnabled(enabled);
}

Async<void> OVMemberService::clearSavedLogin() {
  auto self = shared_from_this();
  if (busy_) throw OVFailure(OVFailure::Kind::unavailable);
  // BusyGuard clears busy_ when this operation ends, whether it returns or throws.
  BusyGuard guard(*this);
  // The saved login and the consent go first: the member asked to be signed out, and the
  // "device-logout" request below can wait offline until its time-out, longer than quitting
  // waits for it. A failed request leaves this run signed in, but the next one never signs the
  // member back in by itself.
  co_await vault_->clearLogin();
  // A failure here or in unregister comes after the vault is already cleared. With no registration
  // held, unregister sends nothing but still forgets the session.
  const MemberAPI api = co_await memberAPI();
  co_await unregister(api);
  serviceLog().info("signed out");
}

Async<void> OVMemberService::revokeDevice(RegisteredDevice device, MemberCredentials credentials) {
  auto self = shared_from_this();
  // Refused while a registration is held, so this runs only before any login has succeeded. The
  // caller's credentials are used because credentials_ is empty then.
  if (busy_ || member_) throw OVFailure(OVFailure::Kind::unavailable);
  BusyGuard guard(*this);
  const MemberAPI api = co_await memberAPI();
  co_await api.revoke(device, credentials, true);
  serviceLog().info("revoked device registration ", device.registrationId);
}

// Not guarded by busy_. The registration id and credentials are copied before waiting and compared
// afterwards. Example: registration 7 is checked while a new login commits 8; the reply for 7 is
// dropped with CancellationError.
Async<bool> OVMemberService::checkSession(bool userActive) {
  auto self = shared_from_this();
  if (!credentials_ || !member_) throw MemberFailure(MemberFailure::Kind::deviceRevoked);
  const MemberCredentials credentials = *credentials_;
  const std::int64_t registrationID = member_->registrationId;
  const MemberAPI api = co_await memberAPI();
  const bool valid = co_await api.session(credentials, registrationID, userActive);
  if (!member_ || member_->registrationId != registrationID || !credentials_ ||
      credentials_->username != credentials.username ||
      credentials_->password != credentials.password) {
    throw CancellationError();
  }
  co_return valid;
}

Async<void> OVMemberService::discardRevokedSession() {
  auto self = shared_from_this();
  // The generation advances and the state is forgotten before the vault wait. A login waiting at
  // that moment fails its next ensureSameSession and logs its own registration out. No device
  // logout is sent here.
  ++sessionGeneration_;
  forgetSession();
  serviceLog().notice("discarded a revoked session");
  co_await vault_->clearLogin();
}

Async<NoticePage> OVMemberService::notices(std::int64_t offset) {
  // The local copy holds its own reference to the notice source for the whole wait.
  auto notices = notices_;
  co_return co_await notices->notices(offset);
}

}  // namespace tesk
