// The state behind OVPacketBridge; included only by the bridge's own sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TeskCore/openvpn/OVPacketBridge.hpp"
#include "TeskSupport/SerialQueue.hpp"

namespace tesk {

namespace ovbridge {

enum class SendOutcome { done, full, failed };

// Sends packets[next...] to `fd`, each behind its 4-byte header from two buffers (no copy), up to
// maxDatagramsPerEvent to a system call, until all are out, the socket is full or it fails.
// Advances `next` and adds the packet bytes sent to `bytes`.
SendOutcome sendDatagrams(int fd, const OVPacketFlow::Packets& packets,
                          const OVPacketFlow::Protocols& families, std::size_t& next,
                          std::uint64_t& bytes);

// At most maxBatchPackets packets, one family each, every packet well formed.
bool validBatch(const OVPacketFlow::Packets& packets, const OVPacketFlow::Protocols& families);

// The engine socket as the flow's thread uses it: the relay marks it closed under the lock before
// it closes the descriptor, so a send in progress never meets a closed (or reused) number.
struct Uplink {
  explicit Uplink(int fd) : fd(fd) {}
  std::mutex mutex;
  const int fd;
  bool open = true;
  std::uint64_t bytes = 0;  // packet bytes of the batches the flow's thread sent whole
  std::chrono::steady_clock::time_point lastBatch{};  // when the flow delivered the latest batch
};

}  // namespace ovbridge

// The bridge's state and its serial queue. The loop relay and the shared state live in
// OVPacketBridge.cpp, the relay on the bridge's own thread in OVPacketBridgeThreadRelay.cpp.
// The fields are touched under `mutex_`, on the queue's thread or, once served on a loop, on the
// loop's; the queue is the last field, so its thread has ended before any other field goes away.
// Flow handlers hold only a poster, which holds nothing of the relay (and so not the flow
// either), and the uplink; loop actions hold it weakly.
class OVPacketBridge::Relay : public std::enable_shared_from_this<OVPacketBridge::Relay> {
 public:
  Relay(std::shared_ptr<OVPacketFlow> flow, std::function<void()> failure, int engineFD,
        int relayFD);
  ~Relay();

  // Ends the queue after the jobs already queued and waits for its thread.
  void shutdown() { queue_.close(); }

  // Runs `fn` on the queue under the state's lock and waits for it; passes its exception on.
  template <class F>
  auto sync(F call) -> decltype(call()) {
    using R = decltype(call());
    auto fn = [this, &call]() -> R {
      std::lock_guard lock(mutex_);
      return call();
    };
    if (queue_.onQueue()) return fn();
    std::packaged_task<R()> task(std::move(fn));
    auto future = task.get_future();
    // After the queue has ended nothing else touches the state: run it here.
    if (!queue_.post([&task] { task(); })) task();
    return future.get();
  }

  std::int32_t engineDescriptor() const { return closed_ ? -1 : engineFD_; }
  void start();
  bool serveOn(Loop& loop);
  std::uint64_t droppedRunts() const { return droppedRunts_; }
  std::optional<OVTrafficSnapshot> traffic(const std::string& attemptID) const;
  void close();

 private:
  struct FlowReader;

  // Both relays.
  void askFlow();
  void engineToSystem();
  void sendToEngine();
  bool sendRest();
  void closeUplink();
  void fail();

  // The loop relay.
  void systemToEngine();
  std::function<void()> loopAction(void (Relay::*step)());
  void endLoopWatches();

  // The relay on the bridge's own thread.
  void askFlowOnQueue();
  void sentDirectly(OVPacketFlow::Packets packets, OVPacketFlow::Protocols protocols,
                    std::size_t sent, std::uint64_t bytes, ovbridge::SendOutcome outcome);
  void sendToEngineWhenWritable();

  std::shared_ptr<OVPacketFlow> flow_;
  std::function<void()> failure_;
  const int engineFD_;
  const int relayFD_;
  bool running_ = false;
  bool started_ = false;
  bool closed_ = false;
  std::uint64_t uploadedBytes_ = 0;    // from the system to the engine, by the queue
  std::uint64_t downloadedBytes_ = 0;  // from the engine to the system
  std::uint64_t droppedRunts_ = 0;     // from the engine: shorter than an IP header, or too long
  // maxDatagramsPerEvent read slots: the first denseSlotBytes of each in one buffer, the rest of a
  // longer datagram in a second one; joined_ puts such a datagram back together.
  static constexpr std::size_t denseSlotBytes = 2048;
  std::unique_ptr<std::uint8_t[]> readDense_;
  std::unique_ptr<std::uint8_t[]> readSpill_;
  std::vector<std::uint8_t> joined_;
  // The flow's batch on its way to the engine and the first packet not yet sent.
  OVPacketFlow::Packets toEngine_;
  OVPacketFlow::Protocols toEngineFamilies_;
  std::size_t toEngineNext_ = 0;
  std::shared_ptr<ovbridge::Uplink> uplink_;
  std::thread failureThread_;
  // Served on a loop: its watches on the engine's socket and the flow's descriptor.
  bool onLoop_ = false;
  Loop* loop_ = nullptr;
  int flowFD_ = -1;
  bool flowWatched_ = false;
  bool heldBatchTaken_ = false;
  mutable std::mutex mutex_;
  SerialQueue queue_;  // last: see above
};

}  // namespace tesk
