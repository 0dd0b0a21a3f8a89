/*
 * Holds one batch from the wrapped flow and a cursor, next_. Each readPackets either moves the
 * next run out of that batch and posts the handler, or, once the batch is used up, reads the
 * wrapped flow, stores the new batch and returns its first run. mutex_ guards the batch and cursor
 * against the wrapped flow's callback.
 */
#include "TeskCore/sstp/SSTPPacketRuns.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

namespace tesk {

std::shared_ptr<SSTPPacketRuns> SSTPPacketRuns::make(Executor executor,
                                                     std::shared_ptr<OVPacketFlow> flow,
                                                     std::size_t runLength) {
  return std::shared_ptr<SSTPPacketRuns>(
      new SSTPPacketRuns(std::move(executor), std::move(flow), runLength));
}

SSTPPacketRuns::SSTPPacketRuns(Executor executor, std::shared_ptr<OVPacketFlow> flow,
                               std::size_t runLength)
    : executor_(std::move(executor)),
      flow_(std::move(flow)),
      runLength_(std::max<std::size_t>(runLength, 1)) {}

bool SSTPPacketRuns::takeRun(Packets& packets, Protocols& protocols) {
  if (next_ >= packets_.size()) return false;
  const std::size_t end = std::min(packets_.size(), next_ + runLength_);
  const auto from = static_cast<std::ptrdiff_t>(next_), to = static_cast<std::ptrdiff_t>(end);
  packets.assign(std::make_move_iterator(packets_.begin() + from),
                 std::make_move_iterator(packets_.begin() + to));
  protocols.assign(protocols_.begin() + from, protocols_.begin() + to);
  next_ = end;
  // Once the batch is used up it is cleared and the cursor reset, so the next read goes to the
  // wrapped flow.
  if (next_ == packets_.size()) {
    packets_.clear();
    protocols_.clear();
    next_ = 0;
  }
  return true;
}

void SSTPPacketRuns::readPackets(ReadHandler handler) {
  Packets packets;
  Protocols protocols;
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    taken = takeRun(packets, protocols);
  }
  if (taken) {
    asio::post(executor_, [handler = std::move(handler), packets = std::move(packets),
                           protocols = std::move(protocols)]() mutable {
      handler(std::move(packets), std::move(protocols));
    });
    return;
  }

  std::weak_ptr<SSTPPacketRuns> weak = shared_from_this();
  flow_->readPackets([weak, handler = std::move(handler)](Packets batch, Protocols families) {
    auto self = weak.lock();
    if (!self) return;
    // A batch no longer than one run is passed straight on and never stored; the handler then runs
    // inside the wrapped flow's callback, not in a posted job.
    if (batch.size() <= self->runLength_ || batch.size() != families.size())
      return handler(std::move(batch), std::move(families));
    Packets run;
    Protocols runFamilies;
    {
      std::lock_guard lock(self->mutex_);
      self->packets_ = std::move(batch);
      self->protocols_ = std::move(families);
      self->next_ = 0;
      // The first run goes out from this callback. With 1024 packets and runs of 256, this
      // callback hands over packets 0-255, the next three reads post 256-511, 512-767 and
      // 768-1023, and the fifth read goes to the wrapped flow again.
      self->takeRun(run, runFamilies);
    }
    handler(std::move(run), std::move(runFamilies));
  });
}

bool SSTPPacketRuns::writePackets(const Packets& packets, const Protocols& protocols) {
  return flow_->writePackets(packets, protocols);
}

}  // namespace tesk
