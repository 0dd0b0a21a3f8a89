/*
 * Answers system-extension requests for the demo: activation succeeds only when a tunnel service
 * already answers on the configured socket, and deactivation always reports the extension as not
 * found. Each activation starts a thread that tries to connect, then queues the delegate's answer
 * to the GUI thread's event loop; the destructor joins those threads.
 */
#include "TeskDemo/app/DemoServiceInstaller.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>

#include "TeskPlatform/service/TunnelServiceConnection.hpp"

namespace tesk::demo {

namespace {

using platform::SystemExtensionRequest;
using platform::SystemExtensionRequestDelegate;

struct DemoRequest final : SystemExtensionRequest {};

PlatformError notInstalled() {
  return PlatformError(platform::systemExtensionErrorDomain, platform::extensionNotFoundCode);
}

// Runs `answer` on the GUI thread, from the event loop.
template <class F>
void onGuiThread(F answer) {
  // A queued invocation on the application object runs the callback later from the event loop of
  // the thread that owns it.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(answer), Qt::QueuedConnection);
}

// answered is set only after open returns; if open throws, the coroutine ends there and answered
// stays false.
Async<void> hello(Executor executor, std::string socket, bool& answered) {
  auto connection = co_await platform::TunnelServiceConnection::open(executor, socket);
  connection->close();
  answered = true;
}

}  // namespace

DemoServiceInstaller::DemoServiceInstaller(std::string socket) : socket_(std::move(socket)) {}

DemoServiceInstaller::~DemoServiceInstaller() {
  std::lock_guard lock(mutex_);
  for (auto& check : checks_) check.join();
}

bool DemoServiceInstaller::serviceAnswers(const std::string& socket) {
  asio::io_context io;
  bool answered = false;
  // The completion handler discards any exception, so a refused connection just yields false.
  asio::co_spawn(io, hello(io.get_executor(), socket, answered), [](std::exception_ptr) {});
  // Bounds the attempt at 5 s; a connection not made by then leaves answered false.
  io.run_for(std::chrono::seconds(5));
  return answered;
}

std::shared_ptr<SystemExtensionRequest> DemoServiceInstaller::activate(
    std::string, std::shared_ptr<SystemExtensionRequestDelegate> delegate) {
  auto request = std::make_shared<DemoRequest>();
  std::lock_guard lock(mutex_);
  // The thread holds copies of the socket name and shared pointers to the request and delegate, so
  // they outlive this call.
  checks_.emplace_back([socket = socket_, request, delegate] {
    const bool answered = serviceAnswers(socket);
    onGuiThread([request, delegate, answered] {
      if (answered) {
        delegate->didFinish(*request, platform::SystemExtensionResult::completed);
      } else {
        delegate->didFail(*request, notInstalled());
      }
    });
  });
  return request;
}

std::shared_ptr<SystemExtensionRequest> DemoServiceInstaller::deactivate(
    std::string, std::shared_ptr<SystemExtensionRequestDelegate> delegate) {
  auto request = std::make_shared<DemoRequest>();
  // Always fails with the not-found error, queued so it arrives after deactivate returns.
  onGuiThread([request, delegate] { delegate->didFail(*request, notInstalled()); });
  return request;
}

}  // namespace tesk::demo
