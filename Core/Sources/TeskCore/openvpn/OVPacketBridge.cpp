#include "TeskCore/openvpn/OVPacketBridge.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVPacketCodec.hpp"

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

// At most maxBatchPackets packets, one family each, every packet well formed.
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

}  // namespace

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

OVPacketBridge::Relay::Relay(std::shared_ptr<OVPacketFlow> flow, std::function<void()> failure,
                             int engineFD, int relayFD)
    : flow_(std::move(flow)),
      failure_(std::move(failure)),
      engineFD_(engineFD),
      relayFD_(relayFD) {}

OVPacketBridge::Relay::~Relay() {
  if (state_ != State::closed) {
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

std::int32_t OVPacketBridge::Relay::engineDescriptor() const {
  std::lock_guard lock(mutex_);
  return state_ == State::closed ? -1 : engineFD_;
}

std::uint64_t OVPacketBridge::Relay::droppedRunts() const {
  std::lock_guard lock(mutex_);
  return droppedRunts_;
}

void OVPacketBridge::Relay::start() {
  std::lock_guard lock(mutex_);
  if (state_ != State::idle) throw OVFailure(OVFailure::Kind::unavailable);
  state_ = State::armed;
}

// On the loop's thread. Nothing was read from either side before: the engine's datagrams wait in
// its socket for the loop's next turn, and what waits in the flow goes at once (a batch the flow
// read before the switch waits for readWaiting, not for its descriptor).
bool OVPacketBridge::Relay::serveOn(Loop& loop) {
  std::lock_guard lock(mutex_);
  if (state_ != State::armed || !flow_->readOnCaller()) return false;
  state_ = State::relaying;
  loop_ = &loop;
  flowFD_ = flow_->readinessDescriptor();
  if (flowFD_ < 0 || !loop.watch(relayFD_, loopAction(&Relay::engineToSystem, relayFD_))) {
    fail();
    return true;
  }
  loop.enginePeer(relayFD_);
  if (watchFlow()) systemToEngine();
  return true;
}

std::optional<OVTrafficSnapshot> OVPacketBridge::Relay::traffic(
    const std::string& attemptID) const {
  std::lock_guard lock(mutex_);
  if (state_ != State::armed && state_ != State::relaying) return std::nullopt;
  return OVTrafficSnapshot(attemptID, uploadedBytes_, downloadedBytes_);
}

void OVPacketBridge::Relay::close() {
  std::lock_guard lock(mutex_);
  if (state_ == State::closed) return;
  // A loop's watches end with the loop, which has stopped before this by the caller's word; one
  // still serving ends them at its next turn (see loopAction).
  state_ = State::closed;
  ::close(engineFD_);
  ::close(relayFD_);
}

// Level-triggered: packets that already wait run the action at the loop's next turn.
bool OVPacketBridge::Relay::watchFlow() {
  if (!flowWatched_) {
    flowWatched_ = loop_->watch(flowFD_, loopAction(&Relay::systemToEngine, flowFD_));
    if (!flowWatched_) {
      fail();
      return false;
    }
  }
  return true;
}

// What waits in the flow, to the engine, a chunk at a time into the same lists (the flow reuses
// their packets' storage) until the flow is empty, the engine's socket is full or a batch's
// worth went; the level-triggered watch brings the loop back for the rest.
void OVPacketBridge::Relay::systemToEngine() {
  if (state_ != State::relaying || toEngineNext_ < toEngine_.size()) return;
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

// A loop action running `step` under the lock. Once relaying has stopped (a failure or a close,
// whose thread may not touch the loop) it ends the relay's watches instead, and once the relay
// is gone, its watch of `fd`.
std::function<void()> OVPacketBridge::Relay::loopAction(void (Relay::*step)(), int fd) {
  return [weak = weak_from_this(), step, loop = loop_, fd] {
    auto self = weak.lock();
    if (!self) {
      loop->unwatch(fd);
      return;
    }
    std::lock_guard lock(self->mutex_);
    if (self->state_ != State::relaying) {
      self->endLoopWatches();
      return;
    }
    (self.get()->*step)();
  };
}

void OVPacketBridge::Relay::endLoopWatches() {
  loop_->unwatch(relayFD_);
  if (flowWatched_) loop_->unwatch(flowFD_);
  flowWatched_ = false;
}

// Takes up to maxDatagramsPerEvent datagrams in one system call and hands them to the flow in
// one batch.
void OVPacketBridge::Relay::engineToSystem() {
  if (state_ != State::relaying) return;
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
    // An empty datagram (a datagram pair has no end-of-stream, so it is only that) and one
    // longer than any packet: each one bad datagram like a runt, dropped and counted with them.
    if (length == 0 || (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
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

// Sends what is left of the chunk, then watches the flow again.
void OVPacketBridge::Relay::sendToEngine() {
  if (sendRest()) watchFlow();
}

// Sends what is left of the chunk; true when all of it went. A full engine socket holds the rest
// back until it has room again (sendToEngine then goes on), and the flow is not read meanwhile,
// so the system's packets wait in the device.
bool OVPacketBridge::Relay::sendRest() {
  if (state_ != State::relaying) return false;
  const std::size_t first = toEngineNext_;
  const auto outcome =
      sendDatagrams(relayFD_, toEngine_, toEngineFamilies_, toEngineNext_, uploadedBytes_);
  if (toEngineNext_ > first) loop_->fed();
  switch (outcome) {
    case SendOutcome::done:
      return true;
    case SendOutcome::full:
      if (flowWatched_) loop_->unwatch(flowFD_);
      flowWatched_ = false;
      if (!loop_->whenWritable(relayFD_, loopAction(&Relay::sendToEngine, relayFD_))) fail();
      return false;
    case SendOutcome::failed:
      fail();
      return false;
  }
  return false;
}

// On the loop's thread: every failure comes from serveOn or a loop action.
void OVPacketBridge::Relay::fail() {
  if (state_ != State::relaying) return;
  state_ = State::failed;
  endLoopWatches();
  // On a thread of its own, so the action may call back into the bridge or the engine freely.
  failureThread_ = std::thread(failure_);
}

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
  } catch (...) {
    ::close(pair[0]);
    ::close(pair[1]);
    throw;
  }
}

OVPacketBridge::~OVPacketBridge() = default;

std::int32_t OVPacketBridge::engineDescriptor() const {
  return relay_->engineDescriptor();
}

void OVPacketBridge::start() {
  relay_->start();
}

std::optional<OVTrafficSnapshot> OVPacketBridge::traffic(const std::string& attemptID) const {
  return relay_->traffic(attemptID);
}

std::uint64_t OVPacketBridge::droppedRunts() const {
  return relay_->droppedRunts();
}

bool OVPacketBridge::serveOn(Loop& loop) {
  return relay_->serveOn(loop);
}

void OVPacketBridge::closeAfterEngineStopped() {
  relay_->close();
}

}  // namespace tesk
