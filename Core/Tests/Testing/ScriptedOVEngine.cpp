/*
 * Stands in for the native engine. run() starts the script on a dedicated thread and awaits a
 * OneShot that the thread settles, while stop() sets a flag under the mutex and wakes any
 * Session::waitForStop. The Session is built on that thread: it forwards establish and events to
 * the host and records each descriptor in the engine under the same mutex.
 */
#include "Testing/ScriptedOVEngine.hpp"

#include <pthread.h>

#include <asio/this_coro.hpp>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVPacketBridge.hpp"
#include "TeskCore/openvpn/OVTunnelEndpoint.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/OneShot.hpp"
#include "Testing/PollLoop.hpp"

namespace tesk::testing {

ScriptedOVEngine::Session::Session(ScriptedOVEngine& engine, OVMaterial material,
                                   std::shared_ptr<OVEngineHost> host)
    : engine_(engine), material_(std::move(material)), host_(std::move(host)) {}

ScriptedOVEngine::Session::~Session() = default;

std::int32_t ScriptedOVEngine::Session::establish(const std::string& plan) {
  const OVTunnelEndpoint endpoint = host_->establish(plan);
  std::int32_t descriptor = endpoint.descriptor;
  if (descriptor >= 0 && endpoint.bridge) {
    // The poll loop is created on the first bridged establish and reused by later ones in the same
    // run.
    if (!loop_) loop_ = std::make_unique<PollLoop>();
    bool served = false;
    loop_->run([&] { served = endpoint.bridge->serveOn(*loop_); });
    // A bridge the loop does not take turns the answer into -1, and that -1 is what gets recorded
    // and returned.
    if (!served) descriptor = -1;
  }
  std::lock_guard lock(engine_.mutex_);
  engine_.descriptors_.push_back(descriptor);
  return descriptor;
}

void ScriptedOVEngine::Session::event(OVEngineEvent event) {
  host_->event(event);
}

bool ScriptedOVEngine::Session::waitForStop(std::chrono::milliseconds limit) {
  std::unique_lock lock(engine_.mutex_);
  // The predicate form covers a stop() that came before the wait, as well as spurious wake-ups.
  return engine_.stopped_.wait_for(lock, limit, [this] { return engine_.stopRequested_; });
}

bool ScriptedOVEngine::Session::stopRequested() const {
  std::lock_guard lock(engine_.mutex_);
  return engine_.stopRequested_;
}

ScriptedOVEngine::ScriptedOVEngine(Script script) : script_(std::move(script)) {}

ScriptedOVEngine::~ScriptedOVEngine() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void ScriptedOVEngine::stop() {
  // Every call counts, including the one the destructor makes.
  ++stopCalls_;
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  stopped_.notify_all();
}

std::vector<std::int32_t> ScriptedOVEngine::descriptors() const {
  std::lock_guard lock(mutex_);
  return descriptors_;
}

std::string ScriptedOVEngine::threadName() const {
  std::lock_guard lock(mutex_);
  return threadName_;
}

Async<void> ScriptedOVEngine::run(OVMaterial material, std::shared_ptr<OVEngineHost> host) {
  // Only the first run is allowed; any later one fails with unavailable, even after the first has
  // ended.
  if (runs_++ > 0) throw OVFailure(OVFailure::Kind::unavailable);
  {
    std::lock_guard lock(mutex_);
    // A stop before the run marks it finished and ends it without starting the thread.
    if (stopRequested_) {
      finished_ = true;
      throw CancellationError();
    }
  }
  OneShot<bool> done;
  thread_ = std::thread([this, done, material = std::move(material), host]() mutable {
    pthread_setname_np(pthread_self(), "brenn.teskvpn.n");
    char name[16] = {};
    // Reads the name back so threadName() reports what the system actually kept.
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(mutex_);
      threadName_ = name;
    }
    std::exception_ptr error;
    {
      // The scoped block destroys the Session, its poll loop and its host reference before `done`
      // settles, so the awaiting side resumes only after the host is let go.
      Session session(*this, std::move(material), std::move(host));
      try {
        script_(session);
      } catch (...) {
        error = std::current_exception();
      }
    }  // the host is let go when the run ends
    bool stopped = false;
    {
      std::lock_guard lock(mutex_);
      // The flag is read after the script returns, so a stop during the script turns a normal
      // return into CancellationError.
      stopped = stopRequested_;
    }
    finished_ = true;
    if (error) {
      done.fail(error);
    } else if (stopped) {
      done.fail(std::make_exception_ptr(CancellationError()));
    } else {
      done.resume(true);
    }
  });
  // Cancelling the calling task stops the run, as the real driver does.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  auto slot = cancellation.slot();
  if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { stop(); });
  std::exception_ptr error;
  try {
    co_await done.wait();
  } catch (...) {
    error = std::current_exception();
  }
  // The slot is cleared before the join, so a late cancellation no longer calls stop() for this
  // run.
  if (slot.is_connected()) slot.clear();
  // The thread has already settled `done`; the join waits for its last steps before the result is
  // passed on.
  thread_.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace tesk::testing
