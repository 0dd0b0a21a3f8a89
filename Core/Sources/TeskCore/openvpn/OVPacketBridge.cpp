#include "TeskCore/openvpn/OVPacketBridge.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVPacketCodec.hpp"
#include "TeskSupport/SerialQueue.hpp"

namespace tesk {

namespace {

[[noreturn]] void unavailable() {
  throw OVFailure(OVFailure::Kind::unavailable);
}

bool configure(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return false;
  // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead.
  const int size = OVPacketBridge::bufferBytes;
  return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
}

enum class SendOutcome { done, full, failed };

// Sends packets[next...] to `fd`, each behind its 4-byte header from two buffers (no copy), up to
// maxDatagramsPerEvent to a system call, until all are out, the socket is full or it fails.
// Advances `next` and adds the packet bytes sent to `bytes`.
SendOutcome sendDatagrams(int fd, const OVPacketFlow::Packets& packets,
                          const OVPacketFlow::Protocols& families, std::size_t& next,
                          std::uint64_t& bytes) {
  constexpr std::size_t chunk = OVPacketBridge::maxDatagramsPerEvent;
  while (next < packets.size()) {
    const std::size_t count = std::min(chunk, packets.size() - next);
    mmsghdr messages[chunk];
    iovec vectors[chunk][2];
    std::uint8_t headers[chunk][OVPacketCodec::headerBytes];
    for (std::size_t i = 0; i < count; ++i) {
      const auto& packet = packets[next + i];
      const auto family = static_cast<std::uint32_t>(families[next + i]);
      headers[i][0] = static_cast<std::uint8_t>(family >> 24);
      headers[i][1] = static_cast<std::uint8_t>(family >> 16);
      headers[i][2] = static_cast<std::uint8_t>(family >> 8);
      headers[i][3] = static_cast<std::uint8_t>(family);
      vectors[i][0] = {headers[i], OVPacketCodec::headerBytes};
      vectors[i][1] = {const_cast<std::uint8_t*>(packet.data()), packet.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = vectors[i];
      messages[i].msg_hdr.msg_iovlen = 2;
    }
    const int sent = ::sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (sent > 0) {
      for (int i = 0; i < sent; ++i) bytes += packets[next + static_cast<std::size_t>(i)].size();
      next += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      return SendOutcome::full;
    } else {
      return SendOutcome::failed;
    }
  }
  return SendOutcome::done;
}

bool validBatch(const OVPacketFlow::Packets& packets, const OVPacketFlow::Protocols& families) {
  if (packets.size() > OVPacketBridge::maxBatchPackets || packets.size() != families.size()) {
    return false;
  }
  try {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      OVPacketCodec::checkPacket(packets[i], families[i]);
    }
  } catch (const OVFailure&) {
    return false;
  }
  return true;
}

// Batches closer together than this are a busy stream (more than 2,000 a second).
constexpr auto busyGap = std::chrono::microseconds(500);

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

}  // namespace

// The bridge's state and its serial queue. The fields are touched under `mutex_`, on the queue's
// thread or, once served on a loop, on the loop's; the queue is the last field, so its thread has
// ended before any other field goes away. Flow handlers hold only a poster, which holds nothing
// of the relay (and so not the flow either), and the uplink; loop actions hold it weakly.
class OVPacketBridge::Relay : public std::enable_shared_from_this<OVPacketBridge::Relay> {
 public:
  Relay(std::shared_ptr<OVPacketFlow> flow, std::function<void()> failure, int engineFD,
        int relayFD)
      : flow_(std::move(flow)),
        failure_(std::move(failure)),
        engineFD_(engineFD),
        relayFD_(relayFD),
        uplink_(std::make_shared<Uplink>(relayFD)),
        queue_(queueLabel) {}

  ~Relay() {
    queue_.close();
    closeUplink();
    if (!closed_) {
      ::close(engineFD_);
      ::close(relayFD_);
    }
    if (failureThread_.joinable()) {
      if (failureThread_.get_id() == std::this_thread::get_id()) {
        failureThread_.detach();
      } else {
        failureThread_.join();
      }
    }
  }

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

  void start() {
    if (started_ || closed_) unavailable();
    running_ = true;
    started_ = true;
    queue_.watch(relayFD_, [this] {
      std::lock_guard lock(mutex_);
      engineToSystem();
    });
    askFlow();
  }

  // On the loop's thread. The flow's own reading ends first (a batch it read meanwhile waits in
  // the flow); then, on the queue, after every job the flow's thread posted before, the queue
  // lets go of the engine's socket; then the loop takes both, and the rest of a batch the queue
  // was still sending.
  bool serveOn(Loop& loop) {
    if (!sync([this] { return running_ && !onLoop_; })) return false;
    if (!flow_->readOnCaller()) return false;
    const bool handedOver = sync([this, &loop] {
      if (!running_ || onLoop_) return false;
      queue_.watch(-1, nullptr);
      {
        std::lock_guard lock(uplink_->mutex);
        uplink_->open = false;  // a late handler of the flow's sends nothing more
      }
      onLoop_ = true;
      loop_ = &loop;
      return true;
    });
    if (!handedOver) return false;
    std::lock_guard lock(mutex_);
    flowFD_ = flow_->readinessDescriptor();
    if (flowFD_ < 0 || !loop.watch(relayFD_, loopAction(&Relay::engineToSystem))) {
      fail();
      return true;
    }
    loop.enginePeer(relayFD_);
    if (toEngineNext_ < toEngine_.size()) {
      sendToEngine();
    } else {
      askFlow();
    }
    return true;
  }

  std::uint64_t droppedRunts() const { return droppedRunts_; }

  std::optional<OVTrafficSnapshot> traffic(const std::string& attemptID) const {
    if (!running_ || closed_) return std::nullopt;
    std::lock_guard lock(uplink_->mutex);
    return OVTrafficSnapshot(attemptID, uploadedBytes_ + uplink_->bytes, downloadedBytes_);
  }

  void close() {
    if (closed_) return;
    running_ = false;
    closed_ = true;
    // A loop's watches end with the loop, which has stopped before this by the caller's word.
    if (!onLoop_) queue_.watch(-1, nullptr);
    closeUplink();
    ::close(engineFD_);
    ::close(relayFD_);
  }

 private:
  // The flow's read handler. It holds the relay only through the queue's poster and the uplink,
  // and the flow only weakly, so the flow that keeps it keeps neither alive.
  struct FlowReader {
    SerialQueue::Poster poster;
    Relay* relay;  // used only by jobs on the queue, which ends before the relay goes
    std::shared_ptr<Uplink> uplink;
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
      if (validBatch(packets, protocols)) {
        std::lock_guard lock(uplink->mutex);
        if (!uplink->open) return;
        const bool busy = now - uplink->lastBatch < busyGap;
        uplink->lastBatch = now;
        outcome = sendDatagrams(uplink->fd, packets, protocols, sent, bytes);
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

  void askFlow() {
    if (onLoop_) {
      // Level-triggered: packets that already wait run the action at the loop's next turn. A
      // batch the flow's thread read during the hand-over goes first, once.
      if (!flowWatched_) {
        flowWatched_ = loop_->watch(flowFD_, loopAction(&Relay::systemToEngine));
        if (!flowWatched_) {
          fail();
          return;
        }
      }
      if (!heldBatchTaken_) {
        heldBatchTaken_ = true;
        systemToEngine();
      }
      return;
    }
    // Jobs run only on the queue's thread, while the relay (which ends the queue first) exists.
    flow_->readPackets(FlowReader{queue_.poster(), this, uplink_, flow_});
  }

  // On the loop: what waits in the flow, to the engine, a chunk at a time into the same lists
  // (the flow reuses their packets' storage) until the flow is empty, the engine's socket is full
  // or a batch's worth went; the level-triggered watch brings the loop back for the rest.
  void systemToEngine() {
    if (!running_ || toEngineNext_ < toEngine_.size()) return;
    for (std::size_t taken = 0; taken < maxBatchPackets;) {
      if (!flow_->readWaiting(toEngine_, toEngineFamilies_) ||
          !validBatch(toEngine_, toEngineFamilies_)) {
        fail();
        return;
      }
      if (toEngine_.empty()) return;
      taken += toEngine_.size();
      toEngineNext_ = 0;
      // A short chunk most likely drained the flow: asking again would cost an idle packet one
      // more read. What did wait (a flow may hand out less, e.g. one packet after a quiet spell)
      // brings the level-triggered watch back at the loop's next turn.
      if (!sendRest() || toEngine_.size() < std::size_t(maxDatagramsPerEvent)) return;
    }
  }

  // A loop action running `step` under the lock; it ends the relay's watches once relaying has
  // stopped (after a close, whose thread may not touch the loop).
  std::function<void()> loopAction(void (Relay::*step)()) {
    return [weak = weak_from_this(), step] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex_);
      if (!self->running_) {
        self->endLoopWatches();
        return;
      }
      (self.get()->*step)();
    };
  }

  void endLoopWatches() {
    loop_->unwatch(relayFD_);
    if (flowWatched_) loop_->unwatch(flowFD_);
    flowWatched_ = false;
  }

  // The rest of a batch the flow's thread began to send.
  void sentDirectly(OVPacketFlow::Packets packets, OVPacketFlow::Protocols protocols,
                    std::size_t sent, std::uint64_t bytes, SendOutcome outcome) {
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

  // Takes up to maxDatagramsPerEvent datagrams in one system call and hands them to the flow in
  // one batch.
  void engineToSystem() {
    if (!running_) return;
    constexpr std::size_t spill = OVPacketCodec::maxDatagramBytes - denseSlotBytes;
    if (!readDense_) {
      // Not value-initialised: only the pages datagrams land in are ever touched, and a stream
      // of link-sized packets stays within the dense buffer.
      readDense_.reset(new std::uint8_t[denseSlotBytes * maxDatagramsPerEvent]);
      readSpill_.reset(new std::uint8_t[spill * maxDatagramsPerEvent]);
    }
    mmsghdr messages[maxDatagramsPerEvent];
    iovec vectors[maxDatagramsPerEvent][2];
    for (int i = 0; i < maxDatagramsPerEvent; ++i) {
      const auto slot = static_cast<std::size_t>(i);
      vectors[i][0] = {readDense_.get() + slot * denseSlotBytes, denseSlotBytes};
      vectors[i][1] = {readSpill_.get() + slot * spill, spill};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = vectors[i];
      messages[i].msg_hdr.msg_iovlen = 2;
    }
    int received;
    do {
      received = ::recvmmsg(relayFD_, messages, maxDatagramsPerEvent, MSG_DONTWAIT, nullptr);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) fail();
      return;
    }
    OVPacketFlow::Packets packets;
    OVPacketFlow::Protocols protocols;
    packets.reserve(static_cast<std::size_t>(received));
    protocols.reserve(static_cast<std::size_t>(received));
    std::uint64_t bytes = 0;
    for (int i = 0; i < received; ++i) {
      const std::size_t length = messages[i].msg_len;
      if (length == 0) {
        fail();
        return;
      }
      // Longer than any packet: one bad datagram like a runt, dropped and counted with them.
      if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        ++droppedRunts_;
        continue;
      }
      const auto slot = static_cast<std::size_t>(i);
      std::span<const std::uint8_t> datagram(readDense_.get() + slot * denseSlotBytes,
                                             std::min(length, denseSlotBytes));
      if (length > denseSlotBytes) {
        const std::uint8_t* rest = readSpill_.get() + slot * spill;
        joined_.assign(datagram.begin(), datagram.end());
        joined_.insert(joined_.end(), rest, rest + (length - denseSlotBytes));
        datagram = joined_;
      }
      // A runt the far end sent is one bad packet, not a broken relay: drop it, keep the batch.
      if (OVPacketCodec::isRunt(datagram)) {
        ++droppedRunts_;
        continue;
      }
      std::pair<std::vector<std::uint8_t>, std::int32_t> decoded;
      try {
        decoded = OVPacketCodec::decode(datagram);
      } catch (const OVFailure&) {
        fail();
        return;
      }
      bytes += decoded.first.size();
      packets.push_back(std::move(decoded.first));
      protocols.push_back(decoded.second);
    }
    if (packets.empty()) return;
    if (!flow_->writePackets(packets, protocols)) {
      fail();
      return;
    }
    downloadedBytes_ += bytes;
  }

  // Sends what is left of the batch, then asks the flow for more.
  void sendToEngine() {
    if (sendRest()) askFlow();
  }

  // Sends what is left of the batch; true when all of it went. A full engine socket holds the
  // rest back until it has room again (sendToEngine then goes on); only then is the flow asked
  // for more, so the system's packets wait in the device.
  bool sendRest() {
    if (!running_) return false;
    const std::size_t first = toEngineNext_;
    const auto outcome =
        sendDatagrams(relayFD_, toEngine_, toEngineFamilies_, toEngineNext_, uploadedBytes_);
    if (onLoop_ && toEngineNext_ > first) loop_->fed();
    switch (outcome) {
      case SendOutcome::done:
        // On the loop the lists go back to the flow for their storage.
        if (!onLoop_) {
          toEngine_.clear();
          toEngineFamilies_.clear();
          toEngineNext_ = 0;
        }
        return true;
      case SendOutcome::full:
        if (onLoop_) {
          // The device holds the system's packets meanwhile.
          if (flowWatched_) loop_->unwatch(flowFD_);
          flowWatched_ = false;
          if (!loop_->whenWritable(relayFD_, loopAction(&Relay::sendToEngine))) fail();
          return false;
        }
        queue_.whenWritable([this] {
          std::lock_guard lock(mutex_);
          sendToEngine();
        });
        return false;
      case SendOutcome::failed:
        fail();
        return false;
    }
    return false;
  }

  void closeUplink() {
    std::lock_guard lock(uplink_->mutex);
    uplink_->open = false;
  }

  void fail() {
    if (!running_) return;
    running_ = false;
    if (onLoop_) {
      endLoopWatches();  // failures on a loop come from its actions, on its thread
    } else {
      queue_.watch(-1, nullptr);
    }
    closeUplink();
    // Off the queue, so the action may call back into the bridge or the engine freely.
    failureThread_ = std::thread(failure_);
  }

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
  std::shared_ptr<Uplink> uplink_;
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

OVPacketBridge::OVPacketBridge(std::shared_ptr<OVPacketFlow> flow, std::function<void()> failure) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) unavailable();
  if (!configure(pair[0]) || !configure(pair[1])) {
    ::close(pair[0]);
    ::close(pair[1]);
    unavailable();
  }
  try {
    relay_ = std::make_shared<Relay>(std::move(flow), std::move(failure), pair[0], pair[1]);
  } catch (const std::system_error&) {
    ::close(pair[0]);
    ::close(pair[1]);
    unavailable();
  }
}

OVPacketBridge::~OVPacketBridge() {
  relay_->shutdown();
}

std::int32_t OVPacketBridge::engineDescriptor() const {
  return relay_->sync([relay = relay_.get()] { return relay->engineDescriptor(); });
}

void OVPacketBridge::start() {
  relay_->sync([relay = relay_.get()] { relay->start(); });
}

std::optional<OVTrafficSnapshot> OVPacketBridge::traffic(const std::string& attemptID) const {
  return relay_->sync([relay = relay_.get(), &attemptID] { return relay->traffic(attemptID); });
}

std::uint64_t OVPacketBridge::droppedRunts() const {
  return relay_->sync([relay = relay_.get()] { return relay->droppedRunts(); });
}

bool OVPacketBridge::serveOn(Loop& loop) {
  return relay_->serveOn(loop);
}

void OVPacketBridge::closeAfterEngineStopped() {
  relay_->sync([relay = relay_.get()] { relay->close(); });
}

}  // namespace tesk
