// Turns the engine's blocking establish call into a request to the runtime with a bounded wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "TeskCore/openvpn/OVEngineHost.hpp"

namespace tesk {

// The host the engine reports to. Thread-safe: establish/event come on the engine's thread,
// cancel() from any thread. Locks are never held while an action runs or while waiting.
class EngineCallbackGate final : public OVEngineHost {
 public:
  // Called with the plan bytes and the reply action; must not block. The reply action may be
  // called from any thread, at any time; only its first call counts.
  using Apply = std::function<void(std::string plan, std::function<void(OVTunnelEndpoint)> reply)>;
  // Called with each event (and with `error` when establishment failed); must not block.
  using Receive = std::function<void(OVEngineEvent)>;

  // How long an establish call waits for the runtime's reply.
  static constexpr std::chrono::milliseconds establishWait{10'000};
  static constexpr std::size_t maxPlanBytes = 65536;

  // `wait` is establishWait in the product; tests shorten it.
  EngineCallbackGate(Apply apply, Receive receive,
                     std::chrono::steady_clock::duration wait = establishWait);

  // Answers at most one call per gate: -1 at once for a second call, a call after cancel() or a
  // plan over 65536 bytes. Otherwise asks the runtime and waits up to the wait limit (on the
  // steady clock, which does not count suspend). No answer in time, or a negative answer, gives
  // -1 and an `error` event unless the gate was cancelled meanwhile; a descriptor that arrives
  // after cancel() is withheld (-1). A refusal carries no bridge.
  OVTunnelEndpoint establish(std::string_view plan) override;
  // Passed straight on, without a check.
  void event(OVEngineEvent event) override;
  // Marks the gate stopped and releases a waiting establish call with -1 at once.
  void cancel();

 private:
  // The one-shot answer to one establish call.
  struct Reply {
    std::mutex mutex;
    std::condition_variable signal;
    bool done = false;
    OVTunnelEndpoint endpoint;
    // Stores the first answer and wakes the waiter; later calls do nothing.
    void answer(OVTunnelEndpoint value);
    OVTunnelEndpoint wait(std::chrono::steady_clock::duration limit);
  };

  Apply apply_;
  Receive receive_;
  std::chrono::steady_clock::duration wait_;
  std::mutex mutex_;  // guards the three fields below
  bool stopped_ = false;
  bool used_ = false;
  std::shared_ptr<Reply> pending_;
};

}  // namespace tesk
