/*
 * Stands in for a TUN device in tests: a datagram socket pair carries raw IP packets between the
 * test's end and the flow's end. Packets reach the bridge either through an armed one-shot read
 * handler, called on the pump thread, or, after readOnCaller(), through readWaiting() on the
 * caller's thread, which the epoll readiness descriptor wakes. All shared state (the handler, the
 * queued batch, the recorded threads and the write records) sits under one mutex, and
 * armedChanged_ wakes the pump, the waiters for a handler and readOnCaller() alike.
 */
#include "Testing/SocketPairOVPacketFlow.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tesk::testing {

SocketPairOVPacketFlow::SocketPairOVPacketFlow() {
  int pair[2];
  // The datagram type keeps packet boundaries, so each send arrives as exactly one packet at the
  // other end.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error("socketpair");
  }
  systemEnd_ = pair[0];
  flowEnd_ = pair[1];
  queued_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  readiness_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event flowReady{};
  flowReady.events = EPOLLIN;
  flowReady.data.fd = flowEnd_;
  epoll_event batchReady{};
  batchReady.events = EPOLLIN;
  batchReady.data.fd = queued_;
  // Any failed step closes every descriptor opened so far, and the pump thread starts only after
  // all four exist.
  if (queued_ < 0 || readiness_ < 0 ||
      ::epoll_ctl(readiness_, EPOLL_CTL_ADD, flowEnd_, &flowReady) != 0 ||
      ::epoll_ctl(readiness_, EPOLL_CTL_ADD, queued_, &batchReady) != 0) {
    for (const int fd : {systemEnd_, flowEnd_, queued_, readiness_}) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error("readiness descriptor");
  }
  pump_ = std::thread([this] { pump(); });
}

SocketPairOVPacketFlow::~SocketPairOVPacketFlow() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  armedChanged_.notify_all();
  // quit_ is set under the lock so the pump's wait predicate sees it; joining before closing the
  // descriptors keeps the pump from polling or reading a closed one.
  pump_.join();
  for (const int fd : {readiness_, queued_, systemEnd_, flowEnd_}) ::close(fd);
}

void SocketPairOVPacketFlow::readPackets(ReadHandler handler) {
  {
    std::lock_guard lock(mutex_);
    // Once reading has moved to the caller, arming is ignored, so the pump never wakes to deliver
    // again.
    if (onCaller_) return;
    handler_ = std::move(handler);
    armingThread_ = std::this_thread::get_id();
  }
  // Wakes the pump as well as waitArmed() and deliver().
  armedChanged_.notify_all();
}

bool SocketPairOVPacketFlow::readOnCaller() {
  std::unique_lock lock(mutex_);
  onCaller_ = true;
  handler_ = nullptr;
  armedChanged_.notify_all();
  // Clearing the handler and then waiting until the pump leaves its poll-and-deliver span means
  // that, once this returns, the pump is parked and no longer reads the flow's end.
  armedChanged_.wait(lock, [this] { return !pumping_; });
  return true;
}

bool SocketPairOVPacketFlow::readWaiting(Packets& packets, Protocols& protocols) {
  {
    std::lock_guard lock(mutex_);
    readingThread_ = std::this_thread::get_id();
    // A batch from queueForRead() goes first; reading the eventfd resets its counter to zero, so
    // the readiness descriptor stops reporting it.
    if (batch_) {
      packets = std::move(batch_->first);
      protocols = std::move(batch_->second);
      batch_.reset();
      std::uint64_t count;
      (void)::read(queued_, &count, sizeof count);
      return true;
    }
  }
  // Otherwise up to 64 packets come straight off the flow's end without blocking; the result can
  // be empty when nothing waits.
  packets.clear();
  protocols.clear();
  std::vector<std::uint8_t> buffer(70000);
  readBatch(buffer, packets, protocols);
  return true;
}

std::thread::id SocketPairOVPacketFlow::readingThread() const {
  std::lock_guard lock(mutex_);
  return readingThread_;
}

std::thread::id SocketPairOVPacketFlow::writingThread() const {
  std::lock_guard lock(mutex_);
  return writingThread_;
}

bool SocketPairOVPacketFlow::writePackets(const Packets& packets, const Protocols& protocols) {
  // Counted even when writes are refused.
  ++writeCalls;
  if (!acceptWrites) return false;
  {
    std::lock_guard lock(mutex_);
    writingThread_ = std::this_thread::get_id();
    // The protocols and the batch size are recorded before sending, so a batch whose send fails
    // still shows up in them.
    protocols_.insert(protocols_.end(), protocols.begin(), protocols.end());
    batchSizes_.push_back(packets.size());
  }
  for (const auto& packet : packets) {
    // Non-blocking: a full socket buffer ends the call with false, and the batch's earlier packets
    // have already been sent.
    if (::send(flowEnd_, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      return false;
    }
  }
  return true;
}

void SocketPairOVPacketFlow::inject(const std::vector<std::uint8_t>& packet) {
  // A blocking send, so a full buffer makes the call wait instead of fail.
  if (::send(systemEnd_, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) {
    throw std::runtime_error("inject");
  }
}

bool SocketPairOVPacketFlow::waitArmed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return armedChanged_.wait_for(lock, limit, [this] { return handler_ != nullptr; });
}

bool SocketPairOVPacketFlow::armed() const {
  std::lock_guard lock(mutex_);
  return handler_ != nullptr;
}

std::thread::id SocketPairOVPacketFlow::armingThread() const {
  std::lock_guard lock(mutex_);
  return armingThread_;
}

bool SocketPairOVPacketFlow::deliver(Packets packets, Protocols protocols,
                                     std::chrono::milliseconds limit) {
  ReadHandler handler;
  {
    std::unique_lock lock(mutex_);
    // The handler is taken out, which makes each arming one-shot, and it is called outside the
    // lock because a handler that re-arms through readPackets() takes the same mutex.
    if (!armedChanged_.wait_for(lock, limit, [this] { return handler_ != nullptr; })) return false;
    handler = std::move(handler_);
    handler_ = nullptr;
  }
  handler(std::move(packets), std::move(protocols));
  return true;
}

void SocketPairOVPacketFlow::queueForRead(Packets packets, Protocols protocols) {
  std::lock_guard lock(mutex_);
  // Replaces any batch still waiting; the eventfd write makes the readiness descriptor readable.
  batch_.emplace(std::move(packets), std::move(protocols));
  const std::uint64_t one = 1;
  if (::write(queued_, &one, sizeof one) != sizeof one) throw std::runtime_error("queue a batch");
}

std::optional<std::vector<std::uint8_t>> SocketPairOVPacketFlow::receive(
    std::chrono::milliseconds limit) {
  pollfd fd{systemEnd_, POLLIN, 0};
  // A time-out and a poll error both give no packet.
  if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  std::vector<std::uint8_t> buffer(70000);
  const ssize_t n = ::recv(systemEnd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::vector<std::int32_t> SocketPairOVPacketFlow::writtenProtocols() const {
  std::lock_guard lock(mutex_);
  return protocols_;
}

std::vector<std::size_t> SocketPairOVPacketFlow::writtenBatchSizes() const {
  std::lock_guard lock(mutex_);
  return batchSizes_;
}

void SocketPairOVPacketFlow::pump() {
  std::vector<std::uint8_t> buffer(70000);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Clearing pumping_ and notifying at the top of each turn is what releases readOnCaller().
      pumping_ = false;
      armedChanged_.notify_all();
      armedChanged_.wait(lock, [this] { return quit_ || (handler_ != nullptr && !onCaller_); });
      if (quit_) return;
      pumping_ = true;
    }
    pollfd fd{flowEnd_, POLLIN, 0};
    // The 20 ms poll bounds how long a quit or a readOnCaller() waits before the pump checks its
    // conditions again.
    if (::poll(&fd, 1, 20) <= 0) continue;
    Packets packets;
    Protocols protocols;
    readBatch(buffer, packets, protocols);
    // The handler is taken only once packets exist, so an armed reader stays armed through empty
    // turns; it can still be empty here if deliver() or readOnCaller() took or cleared it
    // meanwhile.
    if (packets.empty()) continue;
    ReadHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::move(handler_);
      handler_ = nullptr;
    }
    if (handler) handler(std::move(packets), std::move(protocols));
  }
}

void SocketPairOVPacketFlow::readBatch(std::vector<std::uint8_t>& buffer, Packets& packets,
                                       Protocols& protocols) {
  // recv on a datagram socket discards whatever doesn't fit the buffer, so the buffer must hold a
  // whole packet; a result of zero or less, including EAGAIN when nothing waits, ends the batch.
  while (packets.size() < 64) {
    const ssize_t n = ::recv(flowEnd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    packets.emplace_back(buffer.begin(), buffer.begin() + n);
    // The first byte's high nibble is the IP version: 0x60 gives 6 and protocol 30, while 0x45
    // gives 4 and protocol 2.
    protocols.push_back((buffer[0] >> 4) == 6 ? 30 : 2);
  }
}

}  // namespace tesk::testing
