// Scripted stand-ins for the service installer and the front end's alerts.
#pragma once

#include <asio/post.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskMac/system/DirectUninstallAlerts.hpp"
#include "TeskPlatform/install/SystemExtensionInstaller.hpp"
#include "TeskSupport/OneShot.hpp"

namespace tesk::testing {

// Records every request; the test answers them through the delegate calls below, which arrive
// on the executor (never inside activate()/deactivate()), as the real installer's do.
class ScriptedInstaller final : public platform::SystemExtensionInstaller {
 public:
  struct Submitted {
    std::string kind;  // "activate" or "deactivate"
    std::string identifier;
    std::shared_ptr<platform::SystemExtensionRequest> request;
    // Held weakly so a test's object and this installer do not keep each other alive.
    std::weak_ptr<platform::SystemExtensionRequestDelegate> delegate;
  };

  explicit ScriptedInstaller(Executor executor) : executor_(std::move(executor)) {}

  std::shared_ptr<platform::SystemExtensionRequest> activate(
      std::string identifier,
      std::shared_ptr<platform::SystemExtensionRequestDelegate> d) override {
    return submit("activate", std::move(identifier), std::move(d));
  }
  std::shared_ptr<platform::SystemExtensionRequest> deactivate(
      std::string identifier,
      std::shared_ptr<platform::SystemExtensionRequestDelegate> d) override {
    return submit("deactivate", std::move(identifier), std::move(d));
  }

  void approve(std::size_t i) {
    deliver(i, [](auto& d, auto& r) { d.needsUserApproval(r); });
  }
  void finish(std::size_t i, platform::SystemExtensionResult result) {
    deliver(i, [result](auto& d, auto& r) { d.didFinish(r, result); });
  }
  void fail(std::size_t i, PlatformError error) {
    deliver(i, [error](auto& d, auto& r) { d.didFail(r, error); });
  }
  platform::ReplacementAction askReplacement(std::size_t i, platform::ServiceBundleInfo existing,
                                             platform::ServiceBundleInfo replacement) {
    return requests.at(i).delegate.lock()->actionForReplacing(*requests.at(i).request, existing,
                                                              replacement);
  }

  std::vector<Submitted> requests;
  std::function<void(const Submitted&)> onSubmit;

 private:
  std::shared_ptr<platform::SystemExtensionRequest> submit(
      std::string kind, std::string identifier,
      std::shared_ptr<platform::SystemExtensionRequestDelegate> delegate) {
    auto request = std::make_shared<platform::SystemExtensionRequest>();
    requests.push_back({std::move(kind), std::move(identifier), request, std::move(delegate)});
    if (onSubmit) onSubmit(requests.back());
    return request;
  }
  template <class F>
  void deliver(std::size_t i, F f) {
    Submitted copy = requests.at(i);
    asio::post(executor_, [copy, f]() mutable {
      if (auto delegate = copy.delegate.lock()) f(*delegate, *copy.request);
    });
  }

  Executor executor_;
};

// Answers alerts from a queue (button index, or none for a dismissal; "second button" when
// empty), records them, and can keep one open until the test lets it go.
class ScriptedAlerts final : public DirectUninstallAlerts {
 public:
  Async<std::optional<int>> show(Alert alert) override {
    shown.push_back(alert);
    if (onShow) onShow(alert);
    if (holdNext) {
      holdNext = false;
      OneShot<std::optional<int>> answer;
      held = answer;
      co_return co_await answer.wait();
    }
    if (answers.empty()) co_return 1;
    auto next = answers.front();
    answers.pop_front();
    co_return next;
  }
  void terminate() override { terminations++; }

  std::deque<std::optional<int>> answers;
  std::vector<Alert> shown;
  std::function<void(const Alert&)> onShow;
  bool holdNext = false;
  std::optional<OneShot<std::optional<int>>> held;
  int terminations = 0;
};

}  // namespace tesk::testing
