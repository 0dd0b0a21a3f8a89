/*
 * Removes the application's VPN parts on a menu command. prepareRemoval asks for confirmation and
 * checks the install folder, then runRemoval builds a DirectUninstallPlan whose deactivation step
 * calls deactivate. deactivate hands a request to the installer and waits on a OneShot reply. The
 * installer's delegate callbacks reach finish only through onCurrent, which filters by request
 * identity and requestNumber_, and a watchdog fails the wait after watchdogSeconds. finish is the
 * one place that clears the request state and resolves the reply; a static slot holds the
 * process-wide instance.
 */
#include "TeskMac/system/DirectUninstallController.hpp"

#include <asio/post.hpp>
#include <stdexcept>

#include "TeskMac/system/MacOVTunnelClient.hpp"
#include "TeskMac/system/MacTerminationBridge.hpp"

namespace tesk {

namespace {

// Empty until makeShared fills it; shared() returns whatever it holds, possibly null.
std::shared_ptr<DirectUninstallController>& sharedSlot() {
  static std::shared_ptr<DirectUninstallController> instance;
  return instance;
}

const char* const kConfirmMessage = "이 앱의 VPN 구성을 제거할까요?";
const char* const kConfirmInformative =
    "이 앱의 VPN을 종료하고 네트워크 확장과 VPN 설정만 제거합니다. 계정·등록 기기·저장한 로그인 "
    "정보와 다른 VPN은 삭제하지 않습니다. 인터넷과 대화가 잠시 끊길 수 있습니다. 완료 안내 후 "
    "앱을 휴지통으로 옮겨주세요.";
const char* const kLocationMessage = "응용 프로그램 폴더에서 실행해주세요.";
const char* const kLocationInformative = "VPN 구성은 변경하지 않았습니다.";
const char* const kRunning = "이 앱의 VPN을 안전하게 정리하는 중입니다.";
const char* const kDeactivating =
    "macOS의 네트워크 확장 해제를 기다립니다. 승인 안내가 나오면 직접 확인해주세요.";
const char* const kApproval = "macOS의 사용자 승인을 기다립니다. 시스템 안내를 직접 확인해주세요.";

struct ResultTexts {
  const char* message;
  const char* alertMessage;
  const char* alertInformative;
};
const ResultTexts kRemoved{
    "VPN 구성 제거 요청이 완료됐습니다.", "VPN 구성을 제거했습니다.",
    "앱이 종료되면 Finder의 응용 프로그램에서 BrennVPNZozoraZudi를 휴지통으로 옮겨주세요. "
    "계정과 등록 기기는 유지됩니다."};
const ResultTexts kRestart{
    "macOS 재시동이 필요합니다.", "확장 제거를 마치려면 재시동이 필요합니다.",
    "VPN 연결은 종료됐지만 확장 제거는 아직 완료되지 않았습니다. 작업을 저장하고 직접 Mac을 "
    "재시동한 뒤 앱을 휴지통으로 옮겨주세요. 자동 재시동은 하지 않습니다."};
const ResultTexts kFailed{
    "구성 제거를 확인하지 못했습니다. 앱을 아직 삭제하지 마세요.",
    "구성 제거가 완료되지 않았습니다.",
    "확장 제거를 확인하지 못해 완료로 처리하지 않았습니다. 앱을 종료한 뒤 다시 실행해 상태를 "
    "확인해주세요. 보안 설정을 끄거나 강제로 삭제하지 마세요."};

}  // namespace

// The controller's own failures: no answer in time, or a failed or unexpected answer (also a
// second deactivation while one is in flight).
class DirectUninstallController::Failure : public std::runtime_error {
 public:
  enum class Kind { timedOut, deactivationFailed };
  explicit Failure(Kind kind)
      : std::runtime_error(kind == Kind::timedOut ? "the removal got no answer"
                                                  : "the removal failed"),
        kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Uses new directly because the constructor is private and std::make_shared cannot reach it.
std::shared_ptr<DirectUninstallController> DirectUninstallController::make(
    Environment environment) {
  if (!environment.clock || !environment.installer || !environment.preferences ||
      !environment.alerts)
    throw std::invalid_argument(
        "DirectUninstallController needs a clock, an installer, preferences and alerts");
  return std::shared_ptr<DirectUninstallController>(
      new DirectUninstallController(std::move(environment)));
}

std::shared_ptr<DirectUninstallController> DirectUninstallController::makeShared(
    Environment environment) {
  auto& slot = sharedSlot();
  // Only the first call builds the instance; later calls ignore their environment and return it.
  if (!slot) slot = make(std::move(environment));
  return slot;
}

std::shared_ptr<DirectUninstallController> DirectUninstallController::shared() {
  return sharedSlot();
}

DirectUninstallController::DirectUninstallController(Environment environment)
    : env_(std::move(environment)) {}

Async<void> DirectUninstallController::prepareRemoval() {
  // Holds a strong reference so the controller outlives every suspension of this coroutine.
  auto self = shared_from_this();
  // A removal running or failed, or this command's confirmation still open: nothing more.
  if (blocksConnections.value() || inProgress_) co_return;
  inProgress_ = true;
  // The destructor runs when the coroutine frame ends, so inProgress_ is cleared on every
  // co_return and every exception that leaves this coroutine.
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{inProgress_};

  // Alerts are built in named variables: g++ 12 mishandles a braced list inside co_await.
  DirectUninstallAlerts::Alert confirmation{
      kConfirmMessage, kConfirmInformative, {"취소", "VPN 구성 제거"}};
  const auto confirmed = co_await env_.alerts->show(std::move(confirmation));
  // Only the second button, index 1, goes on; the first button (0) and a dismissal (nullopt, which
  // never equals 1) both stop here.
  if (confirmed != 1) co_return;

  // Checked before any blocking state is set, so a wrong location leaves blocksConnections false
  // and the command can be run again.
  if (!env_.identity.isInstalledIn(env_.requiredFolder)) {
    DirectUninstallAlerts::Alert location{kLocationMessage, kLocationInformative, {"확인"}};
    co_await env_.alerts->show(std::move(location));
    co_return;
  }
  co_await runRemoval();
}

Async<void> DirectUninstallController::runRemoval() {
  auto self = shared_from_this();
  // Nothing here sets it back to false, which is what keeps a failed run blocking for the rest of
  // the process.
  blocksConnections.set(true);
  message.set(kRunning);

  auto preferences = env_.preferences;
  Clock* clock = env_.clock;
  // The deactivation step holds only a weak reference; if the controller is gone it fails as
  // deactivationFailed.
  std::weak_ptr<DirectUninstallController> weak = self;
  DirectUninstallPlan plan{
      [preferences, clock]() -> Async<void> {
        if (MacTerminationBridge::cleanup) {
          // Copied before the await so the callable stays alive for the whole call even if the
          // static is reassigned meanwhile.
          auto cleanup = MacTerminationBridge::cleanup;
          co_await cleanup();
        }
        co_await MacOVTunnelClient::stopOwnedForStartup(preferences, *clock);
      },
      [weak]() -> Async<DirectUninstallOutcome> {
        auto controller = weak.lock();
        if (!controller) throw Failure(Failure::Kind::deactivationFailed);
        controller->message.set(kDeactivating);
        co_return co_await controller->deactivate();
      },
      [preferences]() -> Async<void> {
        co_await MacOVTunnelClient::removeOwnedPreferencesForUninstall(preferences);
      }};

  std::optional<DirectUninstallOutcome> outcome;
  try {
    outcome = co_await plan.run();
  } catch (...) {
    outcome.reset();  // every failure shows the same texts
  }
  // The application stays open: the window's model takes up again what its cleanup ended.
  if (!outcome && MacTerminationBridge::cleanupRefused) MacTerminationBridge::cleanupRefused();
  // An exception from any step gives kFailed, a removed outcome gives kRemoved, and
  // restartRequired gives kRestart.
  const ResultTexts& texts = !outcome                                      ? kFailed
                             : *outcome == DirectUninstallOutcome::removed ? kRemoved
                                                                           : kRestart;
  message.set(texts.message);
  DirectUninstallAlerts::Alert result{texts.alertMessage, texts.alertInformative, {"확인"}};
  co_await env_.alerts->show(std::move(result));
  // After a failure the application stays open and blocked: no connection can be made.
  if (outcome) env_.alerts->terminate();
}

Async<DirectUninstallOutcome> DirectUninstallController::deactivate() {
  auto self = shared_from_this();
  // A second deactivation while a request or a reply is still pending fails at once instead of
  // replacing it.
  if (request_ || reply_) throw Failure(Failure::Kind::deactivationFailed);
  OneShot<DirectUninstallOutcome> reply;
  reply_ = reply;
  // Bumping the number here makes any callback posted for an earlier request stale.
  ++requestNumber_;
  std::weak_ptr<DirectUninstallController> weak = self;
  Clock* clock = env_.clock;
  // The watchdog holds only a weak reference; finish cancels it, so it fires only if no answer
  // came within watchdogSeconds.
  watchdog_ = spawn(env_.executor, [weak, clock]() -> Async<void> {
    co_await clock->sleep(watchdogSeconds);
    if (auto controller = weak.lock())
      controller->finish(std::nullopt, std::make_exception_ptr(Failure(Failure::Kind::timedOut)));
  });
  request_ = env_.installer->deactivate(identifier_, self);
  // Suspends until finish either resumes the reply with an outcome or fails it with an exception.
  co_return co_await reply.wait();
}

void DirectUninstallController::finish(std::optional<DirectUninstallOutcome> outcome,
                                       std::exception_ptr failure) {
  if (!reply_) return;  // a second answer is dropped
  // The reply is moved out and all request state cleared before it is resolved, so the state is
  // already clear whenever the waiting coroutine continues.
  auto reply = std::move(*reply_);
  reply_.reset();
  request_.reset();
  ++requestNumber_;  // outcomes still on their way belong to no request now
  if (watchdog_) {
    watchdog_->cancel();
    watchdog_.reset();
  }
  if (outcome) {
    reply.resume(*outcome);
  } else {
    reply.fail(failure);
  }
}

template <class F>
void DirectUninstallController::onCurrent(const platform::SystemExtensionRequest& request,
                                          F action) {
  // Callbacks are matched to the current request by address; those for any other request are
  // ignored.
  if (request_.get() != &request) return;
  // Posting runs the action after the delegate call has returned; the captured number drops it if
  // finish or a new request ran first. Example: didFinish posts with number 1, the watchdog
  // finishes first and makes it 2, so the posted action is skipped.
  asio::post(env_.executor, [self = shared_from_this(), number = requestNumber_, action] {
    if (self->requestNumber_ == number) action(*self);
  });
}

platform::ReplacementAction DirectUninstallController::actionForReplacing(
    const platform::SystemExtensionRequest&, const platform::ServiceBundleInfo&,
    const platform::ServiceBundleInfo&) {
  return platform::ReplacementAction::cancel;  // nothing is replaced during a removal
}

void DirectUninstallController::needsUserApproval(const platform::SystemExtensionRequest& request) {
  onCurrent(request, [](DirectUninstallController& self) { self.message.set(kApproval); });
}

void DirectUninstallController::didFinish(const platform::SystemExtensionRequest& request,
                                          platform::SystemExtensionResult result) {
  onCurrent(request, [result](DirectUninstallController& self) {
    // Only a completed result counts as removed; any other result is treated as needing a restart.
    self.finish(result == platform::SystemExtensionResult::completed
                    ? DirectUninstallOutcome::removed
                    : DirectUninstallOutcome::restartRequired,
                nullptr);
  });
}

void DirectUninstallController::didFail(const platform::SystemExtensionRequest& request,
                                        const PlatformError& error) {
  // Nothing installed counts as removed, so the flow completes on a machine without the service.
  const bool notFound = error.domain() == platform::systemExtensionErrorDomain &&
                        error.code() == platform::extensionNotFoundCode;
  onCurrent(request, [notFound](DirectUninstallController& self) {
    if (notFound) {
      self.finish(DirectUninstallOutcome::removed, nullptr);
    } else {
      self.finish(std::nullopt,
                  std::make_exception_ptr(Failure(Failure::Kind::deactivationFailed)));
    }
  });
}

}  // namespace tesk
