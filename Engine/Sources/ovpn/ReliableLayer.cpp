/*
 * Keeps unacked sends in an id-ordered map, early arrivals in a reorder map, and ids still to
 * acknowledge in a deque. send assigns consecutive ids. poll emits the due messages among the
 * first kSendWindow unacked ids, each carrying up to eight acks, then bare ACK_V1s for the acks
 * left over. received buffers an arrival and queues its ack, and next hands messages out strictly
 * in id order.
 */
#include "ovpn/ReliableLayer.hpp"

#include <algorithm>

namespace ovpn {

std::uint32_t ReliableLayer::send(Opcode opcode, Bytes payload) {
  std::uint32_t id = nextSendId_++;
  unacked_.emplace(id, Pending{opcode, std::move(payload), std::nullopt, kInitialTimeout});
  return id;
}

void ReliableLayer::acked(std::uint32_t id) {
  unacked_.erase(id);
}

ReliableLayer::Receive ReliableLayer::received(std::uint32_t id, Opcode opcode, Bytes payload) {
  auto ack = [this](std::uint32_t i) {
    if (std::find(pendingAcks_.begin(), pendingAcks_.end(), i) == pendingAcks_.end()) {
      pendingAcks_.push_back(i);
    }
  };
  // Unsigned distance: ids below nextExpected_ wrap to huge values.
  std::uint32_t ahead = id - nextExpected_;
  if (id < nextExpected_ || reorder_.count(id) != 0) {
    ack(id);
    return Receive::Duplicate;
  }
  // Example: with nextExpected_ at 5, id 17 gives ahead 12, which equals kReceiveWindow, so the
  // message is dropped without an ack.
  if (ahead >= kReceiveWindow) return Receive::OutOfWindow;
  ack(id);
  reorder_.emplace(id, Incoming{opcode, std::move(payload)});
  return Receive::Accepted;
}

std::optional<ReliableLayer::Incoming> ReliableLayer::next() {
  auto it = reorder_.find(nextExpected_);
  if (it == reorder_.end()) return std::nullopt;
  Incoming in = std::move(it->second);
  reorder_.erase(it);
  ++nextExpected_;
  return in;
}

std::vector<ReliableLayer::Outgoing> ReliableLayer::poll(TimePoint now) {
  std::vector<Outgoing> out;
  auto takeAcks = [this](std::vector<std::uint32_t>& acks) {
    // Caps each packet at eight acks: with 20 pending and no messages due, three bare ACK_V1s
    // carry 8, 8 and 4.
    while (!pendingAcks_.empty() && acks.size() < 8) {
      acks.push_back(pendingAcks_.front());
      pendingAcks_.pop_front();
    }
  };
  std::size_t inWindow = 0;
  for (auto& [id, p] : unacked_) {
    // Only the lowest kSendWindow ids are considered, even when some of them are not yet due.
    if (inWindow++ >= kSendWindow) break;
    if (p.due && *p.due > now) continue;
    // A message that was already sent doubles its timeout on each resend: 2, 4, 8, 16, then 16
    // seconds.
    if (p.due) p.timeout = std::min<Duration>(p.timeout * 2, kMaxTimeout);
    p.due = now + p.timeout;
    Outgoing o{p.opcode, id, {}, p.payload};
    takeAcks(o.acks);
    out.push_back(std::move(o));
  }
  while (!pendingAcks_.empty()) {
    Outgoing o{Opcode::AckV1, std::nullopt, {}, {}};
    takeAcks(o.acks);
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<TimePoint> ReliableLayer::nextDeadline() const {
  std::optional<TimePoint> best;
  std::size_t inWindow = 0;
  for (const auto& [id, p] : unacked_) {
    if (inWindow++ >= kSendWindow) break;
    // A message in the window that was never sent makes the deadline immediate.
    if (!p.due) return TimePoint::min();
    if (!best || *p.due < *best) best = p.due;
  }
  return best;
}

}  // namespace ovpn
