/*
 * Builds the application model, filling defaults for a missing wall clock, random source, pauses
 * and path watcher, and wiring the connection coordinator's callbacks through a weak pointer. Each
 * service capability is found by casting the one service object to a provider interface, and a
 * null result means the capability is absent. The computed members derive display text and flags
 * from published values such as the account, connection state and login stage. Server selection
 * changes only while the connection is idle and no connection task exists.
 */
#include "TeskCore/model/AppModel.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <limits>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberLoginProviding.hpp"
#include "TeskCore/membership/MemberSessionChecking.hpp"
#include "TeskCore/membership/OVAdmissionProviding.hpp"
#include "TeskCore/membership/OVCentralAllocationProviding.hpp"
#include "TeskCore/model/AppModelText.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/UserFacingError.hpp"

namespace tesk {

// A bound of 0 or 1 returns 0 without drawing any bytes.
std::uint64_t kernelRandom(std::uint64_t bound) {
  if (bound <= 1) return 0;
  // Rejection sampling keeps every value below `bound` equally likely.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  // For bound 10, max % 10 is 5, so limit is max - 5; the six values from limit up to max are
  // redrawn, leaving a multiple of 10 accepted values.
  for (;;) {
    std::uint64_t value = 0;
    crypto::fillRandom(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
    if (value < limit) return value % bound;
  }
}

// A null pointer gives `fallback`, a UserFacingError gives its own message, and any other
// exception also gives `fallback`.
std::string model_text::messageOr(std::exception_ptr error, const std::string& fallback) {
  if (!error) return fallback;
  try {
    std::rethrow_exception(error);
  } catch (const UserFacingError& failure) {
    return failure.message();
  } catch (...) {
    return fallback;
  }
}

// The constructor is private, and weak_from_this() works only once a shared_ptr owns the object,
// so the callbacks are installed after construction.
std::shared_ptr<AppModel> AppModel::make(AppModelArguments arguments,
                                         AppModelEnvironment environment) {
  std::shared_ptr<AppModel> model(new AppModel(std::move(arguments), std::move(environment)));
  model->installCoordinatorCallbacks();
  return model;
}

// Each model gets fresh UUID login and notice IDs, and lastActivity_ starts at the clock's current
// time.
AppModel::AppModel(AppModelArguments arguments, AppModelEnvironment environment)
    : executor_(environment.executor),
      clock_(environment.clock),
      wallClock_(environment.wallClock ? environment.wallClock : WallClock(wallClockNow)),
      random_(environment.random ? environment.random : RandomSource(kernelRandom)),
      service_(std::move(arguments.service)),
      loginID_(crypto::uuidString()),
      noticeID_(crypto::uuidString()),
      enforceMembership_(arguments.enforceMembership),
      allowInitialFailover_(arguments.allowInitialFailover),
      connection_(std::move(arguments.connection)),
      lifecycle_(std::move(environment.lifecycle)),
      sessionPause_(std::move(arguments.sessionPause)),
      lastActivity_(environment.clock.now()),
      automaticRecovery_(arguments.automaticRecovery),
      capacityAwareConnections_(arguments.capacityAwareConnections),
      centralAllocationConnections_(arguments.centralAllocationConnections),
      recoveryPause_(std::move(arguments.recoveryPause)),
      pathWatcher_(std::move(arguments.pathWatcher)) {
  Clock* clock = &clock_;
  // The defaults capture a pointer to this model's clock_, so they must not be called after the
  // model is destroyed. The session pause is 10 seconds, and the recovery pause treats a negative
  // value as 0, so -5 sleeps 0.
  if (!sessionPause_) sessionPause_ = [clock]() -> Async<void> { co_await clock->sleep(10); };
  if (!recoveryPause_) {
    recoveryPause_ = [clock](int seconds) -> Async<void> {
      co_await clock->sleep(seconds > 0 ? seconds : 0);
    };
  }
  // The default watcher runs on the model's own executor.
  if (!pathWatcher_) pathWatcher_ = std::make_shared<OVAttemptPathMonitor>(executor_);
}

AppModel::~AppModel() = default;

void AppModel::installCoordinatorCallbacks() {
  if (!connection_) return;
  std::weak_ptr<AppModel> weak = weak_from_this();
  // Held weakly so the coordinator does not keep the model alive; after destruction the callbacks
  // do nothing.
  connection_->onStateChange = [weak](ConnectionState state) {
    if (auto self = weak.lock()) self->onCoordinatorStateChange(state);
  };
  connection_->onUnexpectedDisconnection = [weak](OVInterruption interruption) {
    if (auto self = weak.lock()) self->onUnexpectedDisconnection(interruption);
  };
}

namespace {
// Posting first means a task started from a method runs only after the current handler returns,
// never inline inside it.
Async<void> afterCurrentStep(Async<void> body) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_await std::move(body);
}
}  // namespace

TaskHandle<void> AppModel::startTask(Async<void> body) {
  return spawn(executor_, afterCurrentStep(std::move(body)));
}

// Each cast yields null when service_ lacks that interface; supportsOVConnection and isMemberTrial
// depend on this.
std::shared_ptr<MemberLoginProviding> AppModel::loginProvider() const {
  return std::dynamic_pointer_cast<MemberLoginProviding>(service_);
}
std::shared_ptr<OVAdmissionProviding> AppModel::admissionProvider() const {
  return std::dynamic_pointer_cast<OVAdmissionProviding>(service_);
}
std::shared_ptr<OVCentralAllocationProviding> AppModel::allocationProvider() const {
  return std::dynamic_pointer_cast<OVCentralAllocationProviding>(service_);
}
std::shared_ptr<MemberSessionChecking> AppModel::sessionChecker() const {
  return std::dynamic_pointer_cast<MemberSessionChecking>(service_);
}

// ---- Computed ----

std::vector<MemberServer> AppModel::servers() const {
  // With no session the list is empty; a member's servers take precedence over preview servers.
  const auto& session = account.value();
  if (!session) return {};
  if (session->member) return session->member->servers;
  if (session->isPreview) return session->previewServers;
  return {};
}

std::optional<MemberServer> AppModel::selectedServer() const {
  // An id no longer in the current list, for example after the session changes, gives none.
  const auto& id = selectedServerID.value();
  if (!id) return std::nullopt;
  for (const auto& server : servers()) {
    if (server.id == *id) return server;
  }
  return std::nullopt;
}

bool AppModel::connectionEnabled() const {
  // Membership must be active only when enforceMembership_ is set; otherwise a session that is not
  // revoked, logging in or logging out is enough.
  if (!account.value() || accessRevoked.value() || isLoggingIn.value() || isLoggingOut.value())
    return false;
  return !enforceMembership_ || membership().status == MembershipPresentation::Status::active;
}

MembershipPresentation AppModel::membership() const {
  const auto& session = account.value();
  // Evaluated against the wall clock on every call, so the status can change without any published
  // value changing.
  return MembershipPresentation::make(session ? session->profile : std::nullopt, wallClock_());
}

bool AppModel::supportsOVConnection() const {
  return connection_ != nullptr && admissionProvider() != nullptr;
}

bool AppModel::isMemberTrial() const {
  return loginProvider() != nullptr;
}

std::string AppModel::loginStageText() const {
  switch (loginStage.value()) {
    case MemberLoginStage::authenticating:
      return "로그인 확인 중";
    case MemberLoginStage::loadingDirectory:
      return "서버 목록 불러오는 중";
    case MemberLoginStage::failed:
      return "로그인 또는 서버 목록을 확인하지 못했습니다.";
    case MemberLoginStage::empty:
      return "이용 가능한 서버가 없습니다.";
    case MemberLoginStage::idle:
    case MemberLoginStage::ready:
      break;
  }
  return "";
}

std::string AppModel::connectionButtonTitle() const {
  switch (connectionState.value()) {
    case ConnectionState::idle:
      return interruptedConnection.value() ? "다시 연결하기" : "연결대기";
    case ConnectionState::connecting:
      return "연결 취소";
    case ConnectionState::connected:
      return "연결 해제";
    case ConnectionState::stopping:
      return "종료 확인 중";
    case ConnectionState::cleanupRequired:
      return "종료 다시 시도";
  }
  return "";
}

std::string AppModel::connectionStatusText() const {
  switch (connectionState.value()) {
    case ConnectionState::idle: {
      const auto& session = account.value();
      return session && !session->isPreview ? "계정 확인 완료 · VPN 미연결"
                                            : "개발 미리보기 · VPN 미연결";
    }
    case ConnectionState::connecting:
      return "VPN 연결 중";
    case ConnectionState::connected:
      return "VPN 연결됨";
    case ConnectionState::stopping:
      return "VPN 종료 확인 중";
    case ConnectionState::cleanupRequired:
      return "VPN 종료 확인 필요";
  }
  return "";
}

std::string AppModel::membershipSummary() const {
  const auto& session = account.value();
  if (session && session->isPreview) return "사용 가능일 · 미리보기";
  return membership().daysText();
}

std::string AppModel::connectionDuration(WallTime now) const {
  // A start time in the future gives 0 rather than a negative value; 3725 seconds gives
  // "01:02:05", and hours do not wrap, so 360000 seconds gives "100:00:00".
  long long elapsed = 0;
  if (const auto& since = connectedAt.value()) {
    elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
    if (elapsed < 0) elapsed = 0;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", elapsed / 3600, elapsed / 60 % 60,
                elapsed % 60);
  return text;
}

// ---- Server selection ----

void AppModel::selectServer(const std::string& id) {
  bool listed = false;
  // Membership in the list is found first, so all three refusal reasons share one invalidInput
  // error.
  for (const auto& server : servers()) listed = listed || server.id == id;
  if (connectionState.value() != ConnectionState::idle || connectionTask_.valid() || !listed)
    throw MemberFailure(MemberFailure::Kind::invalidInput);
  // A manual choice drops any recovery held for the return to the foreground and turns automatic
  // selection off.
  recoveryOnForeground_.reset();
  selectedServerID = id;
  automaticServerSelection = false;
}

void AppModel::selectAutomaticServer() {
  // Automatic selection requires central allocation to be enabled; selectedServerID is left as it
  // was.
  if (!centralAllocationConnections_ || connectionState.value() != ConnectionState::idle ||
      connectionTask_.valid())
    throw MemberFailure(MemberFailure::Kind::invalidInput);
  recoveryOnForeground_.reset();
  automaticServerSelection = true;
}

}  // namespace tesk
