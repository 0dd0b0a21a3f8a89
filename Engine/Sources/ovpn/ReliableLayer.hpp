// Reliable, ordered delivery of control messages of one key state over acks
// and retransmission. I/O-free: the caller passes the time in.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "ovpn/Bytes.hpp"
#include "ovpn/Opcode.hpp"

namespace ovpn {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Message ids start at 0 in each direction and have no gaps. Sent messages stay
// until acked and are resent after kInitialTimeout, doubling up to kMaxTimeout.
// Received ids are delivered in order; an id below the next expected one (or
// already buffered) is a duplicate: acked again and dropped. Ids beyond the
// receive window are dropped without an ack, so the peer resends them.
class ReliableLayer {
 public:
  static constexpr std::size_t kSendWindow = 6;
  static constexpr std::uint32_t kReceiveWindow = 12;
  static constexpr Duration kInitialTimeout = std::chrono::seconds(2);
  static constexpr Duration kMaxTimeout = std::chrono::seconds(16);

  struct Outgoing {
    Opcode opcode = Opcode::ControlV1;
    std::optional<std::uint32_t> messageId;  // absent for a bare ACK_V1
    std::vector<std::uint32_t> acks;
    Bytes payload;
  };

  struct Incoming {
    Opcode opcode;
    Bytes payload;
  };

  enum class Receive { Accepted, Duplicate, OutOfWindow };

  // Queues a message; its id is assigned in queue order.
  std::uint32_t send(Opcode opcode, Bytes payload);

  // An ack from the peer; acks for ids not outstanding are ignored.
  void acked(std::uint32_t id);

  // A message from the peer. Accepted and duplicate ids are acked.
  Receive received(std::uint32_t id, Opcode opcode, Bytes payload);

  // The next message in id order, if it has arrived.
  std::optional<Incoming> next();

  // What to put on the wire now: due (first or repeated) sends within the
  // send window, with pending acks piggy-backed, then ACK_V1s for the rest.
  std::vector<Outgoing> poll(TimePoint now);

  // When poll() next has something to resend (nullopt: nothing outstanding).
  std::optional<TimePoint> nextDeadline() const;

  bool idle() const { return unacked_.empty() && pendingAcks_.empty(); }
  std::size_t outstanding() const { return unacked_.size(); }

 private:
  struct Pending {
    Opcode opcode;
    Bytes payload;
    std::optional<TimePoint> due;  // nullopt: never sent yet
    Duration timeout = kInitialTimeout;
  };

  std::uint32_t nextSendId_ = 0;
  std::map<std::uint32_t, Pending> unacked_;
  std::uint32_t nextExpected_ = 0;
  std::map<std::uint32_t, Incoming> reorder_;
  std::deque<std::uint32_t> pendingAcks_;
};

}  // namespace ovpn
