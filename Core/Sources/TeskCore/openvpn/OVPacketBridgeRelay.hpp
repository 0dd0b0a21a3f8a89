// The state behind OVPacketBridge; included only by the bridge's own source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TeskCore/openvpn/OVPacketBridge.hpp"

namespace tesk {

// The bridge's state. The public calls touch it under `mutex_` from any thread; once served, the
// loop's actions relay under the same lock on the loop's thread, which alone touches the loop.
// Loop actions hold the relay weakly, so a loop that outlives the bridge keeps nothing alive.
class OVPacketBridge::Relay : public std::enable_shared_from_this<OVPacketBridge::Relay> {
 public:
  Relay(std::shared_ptr<OVPacketFlow> flow, std::function<void()> failure, int engineFD,
        int relayFD);
  ~Relay();

  std::int32_t engineDescriptor() const;
  void start();
  bool serveOn(Loop& loop);
  std::uint64_t droppedRunts() const;
  std::optional<OVTrafficSnapshot> traffic(const std::string& attemptID) const;
  void close();

 private:
  enum class State { idle, armed, relaying, failed, closed };

  void systemToEngine();
  void engineToSystem();
  void sendToEngine();
  bool sendRest();
  bool watchFlow();
  void fail();
  std::function<void()> loopAction(void (Relay::*step)(), int fd);
  void endLoopWatches();

  std::shared_ptr<OVPacketFlow> flow_;
  std::function<void()> failure_;
  const int engineFD_;
  const int relayFD_;
  State state_ = State::idle;
  std::uint64_t uploadedBytes_ = 0;    // from the system to the engine
  std::uint64_t downloadedBytes_ = 0;  // from the engine to the system
  std::uint64_t droppedRunts_ = 0;     // from the engine: shorter than an IP header, or too long
  // maxDatagramsPerEvent read slots: the first denseSlotBytes of each in one buffer, the rest of a
  // longer datagram in a second one; joined_ puts such a datagram back together.
  static constexpr std::size_t denseSlotBytes = 2048;
  std::unique_ptr<std::uint8_t[]> readDense_;
  std::unique_ptr<std::uint8_t[]> readSpill_;
  std::vector<std::uint8_t> joined_;
  // The flow's latest chunk on its way to the engine and the first packet not yet sent; the
  // lists go back to the flow, which reuses their packets' storage.
  OVPacketFlow::Packets toEngine_;
  OVPacketFlow::Protocols toEngineFamilies_;
  std::size_t toEngineNext_ = 0;
  std::thread failureThread_;
  // The serving loop, the flow's readiness descriptor and whether the loop watches it.
  Loop* loop_ = nullptr;
  int flowFD_ = -1;
  bool flowWatched_ = false;
  mutable std::mutex mutex_;
};

}  // namespace tesk
