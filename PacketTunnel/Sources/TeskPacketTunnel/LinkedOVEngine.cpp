#include "TeskPacketTunnel/LinkedOVEngine.hpp"

#include <asio/this_coro.hpp>

#include <condition_variable>
#include <string_view>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPacketTunnel/native/TeskOVRelay.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/OneShot.hpp"

namespace tesk {

// Set by the queue job once it has delivered its result and touches the waiter's loop no more.
struct LinkedOVEngine::Delivery {
  void finish() {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return finished; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
};

LinkedOVEngine::LinkedOVEngine() : queue_(queueLabel) {}

LinkedOVEngine::~LinkedOVEngine() = default;

std::uint32_t LinkedOVEngine::progressFlags() const {
  std::lock_guard lock(mutex_);
  return progressFlags_;
}

std::uint32_t LinkedOVEngine::errorFlags() const {
  std::lock_guard lock(mutex_);
  return errorFlags_;
}

std::map<std::string, std::uint64_t> LinkedOVEngine::dropCounters() const {
  std::map<std::string, std::uint64_t> counters;
  // The lock keeps the session from being released while it is read.
  std::lock_guard lock(mutex_);
  tesk_ov_drop_counters(handle_, &counters, [](void* context, const char* name, uint64_t value) {
    (*static_cast<std::map<std::string, std::uint64_t>*>(context))[name] = value;
  });
  return counters;
}

void LinkedOVEngine::stop() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (handle_ != nullptr) tesk_ov_stop(handle_);
}

Async<void> LinkedOVEngine::run(OVMaterial material, std::shared_ptr<OVEngineHost> host) {
  auto self = shared_from_this();
  auto cancellation = co_await asio::this_coro::cancellation_state;
  auto slot = cancellation.slot();
  if (slot.is_connected()) slot.assign([self](asio::cancellation_type) { self->stop(); });
  if (cancellation.cancelled() != asio::cancellation_type::none) stop();

  OneShot<bool> done;
  auto delivered = std::make_shared<Delivery>();
  queue_.post(
      [self, done, delivered, material = std::move(material), host = std::move(host)]() mutable {
        try {
          self->runSession(material, std::move(host));
          done.resume(true);
        } catch (...) {
          done.fail(std::current_exception());
        }
        delivered->finish();
      });
  std::exception_ptr failure;
  try {
    co_await done.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  // The queue thread posts the result to this coroutine's executor and is still inside that
  // post (waking the loop) for a moment after the coroutine has resumed; the owner may destroy
  // the io_context as soon as run() has ended. Wait until the job has let go of it: a wait of
  // microseconds, since the result is already here.
  delivered->wait();
  if (slot.is_connected()) slot.clear();
  if (failure) std::rethrow_exception(failure);
}

void LinkedOVEngine::runSession(const OVMaterial& material, std::shared_ptr<OVEngineHost> host) {
  material.checkFresh();
  {
    std::lock_guard lock(mutex_);
    if (used_) throw OVFailure(OVFailure::Kind::unavailable);
    used_ = true;
    if (cancelled_) throw CancellationError();
    host_ = std::move(host);
  }
  const tesk_ov_callbacks callbacks{this, &LinkedOVEngine::establishEntry,
                                    &LinkedOVEngine::eventEntry};
  TeskOVSession* handle = tesk_ov_create(material.profile.data(), material.profile.size(),
                                         material.sessionName.data(), material.sessionName.size(),
                                         material.ticket.data(), material.ticket.size(), callbacks);
  if (handle == nullptr) {
    std::lock_guard lock(mutex_);
    host_.reset();
    throw OVFailure::nativeEngine(1);
  }
  {
    std::lock_guard lock(mutex_);
    handle_ = handle;
    if (cancelled_) tesk_ov_stop(handle);
  }
  const std::int32_t result = tesk_ov_run(handle);
  std::uint32_t code = 0;
  bool cancelled = false;
  {
    std::lock_guard lock(mutex_);
    code = tesk_ov_failure_code(handle);
    progressFlags_ = tesk_ov_progress_flags(handle);
    errorFlags_ = tesk_ov_error_flags(handle);
    if (tesk_ov_release(handle) != 0) throw OVFailure(OVFailure::Kind::cleanupFailed);
    handle_ = nullptr;
    cancelled = cancelled_;
  }
  {
    std::lock_guard lock(mutex_);
    host_.reset();
  }
  if (code != 0) throw OVFailure::nativeEngine(code);
  if (cancelled) throw CancellationError();
  if (result != 0) throw OVFailure::nativeEngine(7);
}

std::int32_t LinkedOVEngine::establishEntry(void* context, const char* plan, std::size_t length,
                                            tesk_ov_relay* relay) {
  if (context == nullptr || plan == nullptr || length > maxPlanBytes) return -1;
  auto* engine = static_cast<LinkedOVEngine*>(context);
  // Read without the lock: only the queue thread writes host_, and this runs on it.
  const auto& host = engine->host_;
  if (!host) return -1;
  const std::string bytes(plan, length);
  auto endpoint = host->establish(bytes);
  if (relay != nullptr) relay->bridge = std::move(endpoint.bridge);
  return endpoint.descriptor;
}

void LinkedOVEngine::eventEntry(void* context, std::int32_t code) {
  if (context == nullptr) return;
  const auto event = ovEngineEvent(code);
  if (!event) return;
  const auto& host = static_cast<LinkedOVEngine*>(context)->host_;
  if (host) host->event(*event);
}

}  // namespace tesk
