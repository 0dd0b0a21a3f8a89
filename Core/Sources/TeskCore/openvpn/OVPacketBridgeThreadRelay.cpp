// The bridge's relay on its own thread: from start() until a loop takes relaying over (serveOn).
//
// It runs on the bridge's serial queue ("brenn.teskvpn.o", queueLabel cut to the 15 characters a
// Linux thread name may have). A batch from the flow goes to the engine's socket straight from
// the flow's thread, and when the socket takes all of it the flow is asked for the next batch
// from there too, so a packet on its way up does not wake the bridge's thread; what the socket
// does not take at once, the queue sends once the socket has room again, and the flow is asked
// for its next batch only then, so packets wait in the system's device instead of being dropped
// here.
#include <chrono>
#include <utility>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVPacketBridgeRelay.hpp"

namespace tesk {

using ovbridge::SendOutcome;

namespace {

// Batches closer together than this are a busy stream (more than 2,000 a second).
constexpr auto busyGap = std::chrono::microseconds(500);

}  // namespace

// The flow's read handler. It holds the relay only through the queue's poster and the uplink,
// and the flow only weakly, so the flow that keeps it keeps neither alive.
struct OVPacketBridge::Relay::FlowReader {
  SerialQueue::Poster poster;
  Relay* relay;  // used only by jobs on the queue, which ends before the relay goes
  std::shared_ptr<ovbridge::Uplink> uplink;
  std::weak_ptr<OVPacketFlow> flow;

  void operator()(OVPacketFlow::Packets packets, OVPacketFlow::Protocols protocols) const {
    // Straight to the engine from the flow's thread. After an idle stream's batch the flow is
    // asked again from here too, so a lone packet on its way up wakes no thread of the
    // bridge's. On a busy stream the queue asks it: the hand-off lets the next batch gather
    // in the device (one wake-up of the flow per packet would cost more than the two
    // hand-offs per batch). What the socket does not take, and a failure, are the queue's.
    const auto now = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    std::uint64_t bytes = 0;
    auto outcome = SendOutcome::failed;
    if (ovbridge::validBatch(packets, protocols)) {
      std::lock_guard lock(uplink->mutex);
      if (!uplink->open) return;
      const bool busy = now - uplink->lastBatch < busyGap;
      uplink->lastBatch = now;
      outcome = ovbridge::sendDatagrams(uplink->fd, packets, protocols, sent, bytes);
      if (outcome == SendOutcome::done && !busy) {
        uplink->bytes += bytes;
        // Still under the lock: the relay, which holds the flow, cannot end meanwhile, so this
        // thread never drops the flow's last reference.
        if (auto owner = flow.lock()) owner->readPackets(*this);
        return;
      }
    }
    poster.post([relay = relay, packets = std::move(packets), protocols = std::move(protocols),
                 sent, bytes, outcome]() mutable {
      std::lock_guard lock(relay->mutex_);
      relay->sentDirectly(std::move(packets), std::move(protocols), sent, bytes, outcome);
    });
  }
};

void OVPacketBridge::Relay::start() {
  if (started_ || closed_) throw OVFailure(OVFailure::Kind::unavailable);
  running_ = true;
  started_ = true;
  queue_.watch(relayFD_, [this] {
    std::lock_guard lock(mutex_);
    engineToSystem();
  });
  askFlow();
}

void OVPacketBridge::Relay::askFlowOnQueue() {
  // Jobs run only on the queue's thread, while the relay (which ends the queue first) exists.
  flow_->readPackets(FlowReader{queue_.poster(), this, uplink_, flow_});
}

// The rest of a batch the flow's thread began to send.
void OVPacketBridge::Relay::sentDirectly(OVPacketFlow::Packets packets,
                                         OVPacketFlow::Protocols protocols, std::size_t sent,
                                         std::uint64_t bytes, SendOutcome outcome) {
  if (!running_) return;
  uploadedBytes_ += bytes;
  if (outcome == SendOutcome::failed) {
    fail();
    return;
  }
  toEngine_ = std::move(packets);
  toEngineFamilies_ = std::move(protocols);
  toEngineNext_ = sent;
  sendToEngine();
}

void OVPacketBridge::Relay::sendToEngineWhenWritable() {
  queue_.whenWritable([this] {
    std::lock_guard lock(mutex_);
    sendToEngine();
  });
}

}  // namespace tesk
