/*
 * Bridges the engine's blocking establish call to a runtime that answers later. establish hands
 * the plan to apply_ together with a callback that fills a shared Reply, then blocks on that Reply
 * until it is answered, times out or is released by cancel. mutex_ guards only the stop flag, the
 * one-use flag and the pending Reply, and it is released before apply_ runs or the wait begins.
 */
#include "TeskCore/openvpn/EngineCallbackGate.hpp"

namespace tesk {

EngineCallbackGate::EngineCallbackGate(Apply apply, Receive receive,
                                       std::chrono::steady_clock::duration wait)
    : apply_(std::move(apply)), receive_(std::move(receive)), wait_(wait) {}

void EngineCallbackGate::Reply::answer(OVTunnelEndpoint value) {
  {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    endpoint = std::move(value);
  }
  signal.notify_all();
}

OVTunnelEndpoint EngineCallbackGate::Reply::wait(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // On timeout the Reply is marked done under its own lock, so a later answer is ignored and the
  // descriptor it carries is never taken.
  if (!signal.wait_until(lock, deadline, [this] { return done; })) {
    done = true;
    endpoint = {};
  }
  return std::move(endpoint);
}

OVTunnelEndpoint EngineCallbackGate::establish(std::string_view plan) {
  // Shared with the reply callback, so an answer that comes after establish has returned still
  // finds a live Reply.
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || used_ || plan.size() > maxPlanBytes) return {};
    used_ = true;
    pending_ = reply;
  }
  apply_(std::string(plan),
         [reply](OVTunnelEndpoint endpoint) { reply->answer(std::move(endpoint)); });
  OVTunnelEndpoint taken = reply->wait(wait_);
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    pending_.reset();
    stopped = stopped_;
  }
  if (taken.descriptor < 0) {
    if (stopped) return {};
    receive_(OVEngineEvent::error);
    // Only the negative descriptor is returned, and the bridge is dropped.
    return {taken.descriptor, nullptr};
  }
  if (stopped) return {};
  return taken;
}

void EngineCallbackGate::event(OVEngineEvent event) {
  receive_(event);
}

void EngineCallbackGate::cancel() {
  std::shared_ptr<Reply> pending;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pending = pending_;
  }
  if (pending) pending->answer({});
}

}  // namespace tesk
