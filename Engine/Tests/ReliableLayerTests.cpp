/*
 * Tests ReliableLayer, which delivers control messages in order and acknowledges them. received()
 * files incoming messages by id and next() hands them out in id order. send() queues outgoing
 * messages, and poll(now) returns what is due: new messages, retransmissions and pending acks.
 * acked() retires sent messages, and nextDeadline() tells when poll has more to do. The last test
 * runs two layers against each other over a seeded wire that drops, duplicates and reorders.
 */
#include "ovpn/ReliableLayer.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ovpn {
namespace {

using namespace std::chrono_literals;

Bytes payload(std::uint8_t v) {
  return Bytes{v};
}

TEST(ReliableLayer, DeliversInOrderDespiteReorderingAndDuplicates) {
  ReliableLayer r;
  EXPECT_EQ(r.received(2, Opcode::ControlV1, payload(2)), ReliableLayer::Receive::Accepted);
  // next() yields only the lowest id not yet handed out, so message 2 waits for 0 and 1.
  EXPECT_FALSE(r.next().has_value());  // 0 and 1 missing
  EXPECT_EQ(r.received(0, Opcode::ControlV1, payload(0)), ReliableLayer::Receive::Accepted);
  // The repeated id is refused and its bytes are dropped, so the stored message stays as first
  // received.
  EXPECT_EQ(r.received(2, Opcode::ControlV1, payload(9)), ReliableLayer::Receive::Duplicate);
  auto a = r.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload, payload(0));
  EXPECT_FALSE(r.next().has_value());
  EXPECT_EQ(r.received(0, Opcode::ControlV1, payload(9)), ReliableLayer::Receive::Duplicate);
  EXPECT_EQ(r.received(1, Opcode::ControlV1, payload(1)), ReliableLayer::Receive::Accepted);
  EXPECT_EQ(r.next()->payload, payload(1));
  EXPECT_EQ(r.next()->payload, payload(2));  // the original, not the duplicate's bytes
  EXPECT_FALSE(r.next().has_value());
}

TEST(ReliableLayer, DuplicatesAreAckedAgainAndFarIdsAreNot) {
  ReliableLayer r;
  auto now = TimePoint{} + 1h;
  r.received(0, Opcode::ControlV1, payload(0));
  r.next();
  // This poll sends the ack for id 0. The duplicate below makes that ack due again.
  r.poll(now);  // the first ack goes out
  EXPECT_EQ(r.received(0, Opcode::ControlV1, payload(0)), ReliableLayer::Receive::Duplicate);
  // The next expected id is 1, so id 1 + kReceiveWindow lies just past the window and is refused
  // without an ack.
  EXPECT_EQ(r.received(1 + ReliableLayer::kReceiveWindow, Opcode::ControlV1, payload(1)),
            ReliableLayer::Receive::OutOfWindow);
  auto out = r.poll(now);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].opcode, Opcode::AckV1);
  EXPECT_EQ(out[0].acks, std::vector<std::uint32_t>{0});  // the lost ack is repeated
}

TEST(ReliableLayer, RetransmitsUntilAckedWithBackoff) {
  ReliableLayer r;
  auto t0 = TimePoint{} + 1h;
  r.send(Opcode::ControlV1, payload(5));
  auto first = r.poll(t0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].messageId, 0u);
  EXPECT_TRUE(r.poll(t0 + 1999ms).empty());
  // The retransmit timeout doubles, from 2 s to 4 s, so the third send is at t0 + 6 s.
  EXPECT_EQ(r.poll(t0 + 2s).size(), 1u);  // lost: resent after 2 s
  EXPECT_TRUE(r.poll(t0 + 5s).empty());   // then after 4 s more
  EXPECT_EQ(r.poll(t0 + 6s).size(), 1u);
  r.acked(0);
  r.acked(0);   // a repeated ack is harmless
  r.acked(77);  // an ack for something never sent is ignored
  EXPECT_TRUE(r.poll(t0 + 60s).empty());
  EXPECT_FALSE(r.nextDeadline().has_value());
}

TEST(ReliableLayer, PiggyBacksAtMostEightAcksAndRespectsSendWindow) {
  ReliableLayer r;
  auto now = TimePoint{} + 1h;
  for (std::uint32_t i = 0; i < 10; ++i) r.received(i, Opcode::ControlV1, payload(0));
  for (int i = 0; i < 8; ++i) r.send(Opcode::ControlV1, payload(1));
  // Ten received ids are pending acks, and each outgoing message carries at most 8. Only
  // kSendWindow (6) of the 8 queued messages go out; acking id 0 frees one slot for id 6.
  auto out = r.poll(now);
  // 6 messages in the window; the 10 acks ride on the first two of them.
  ASSERT_EQ(out.size(), ReliableLayer::kSendWindow);
  EXPECT_EQ(out[0].acks.size(), 8u);
  EXPECT_EQ(out[1].acks.size(), 2u);
  r.acked(0);
  auto more = r.poll(now);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].messageId, 6u);
}

// Two layers back to back over a seeded noisy wire (drop, duplicate, reorder):
// every message arrives once and in order.
TEST(ReliableLayer, SurvivesNoisyWire) {
  // A fixed seed makes the noisy run the same every time.
  std::mt19937 rng(12345);
  ReliableLayer a, b;
  struct InFlight {
    ReliableLayer::Outgoing o;
    bool toB;
  };
  std::vector<InFlight> wire;
  const int kMessages = 40;
  for (int i = 0; i < kMessages; ++i)
    a.send(Opcode::ControlV1, payload(static_cast<std::uint8_t>(i)));
  std::vector<std::uint8_t> got;
  auto now = TimePoint{} + 1h;
  for (int step = 0; step < 2000 && got.size() < kMessages; ++step) {
    now += 250ms;
    for (auto& o : a.poll(now)) wire.push_back({o, true});
    for (auto& o : b.poll(now)) wire.push_back({o, false});
    std::shuffle(wire.begin(), wire.end(), rng);
    std::vector<InFlight> next;
    for (auto& f : wire) {
      // 30 % of messages are dropped. Another 10 % are both delivered now and kept on the wire for
      // the next step.
      int dice = static_cast<int>(rng() % 10);
      if (dice < 3) continue;            // dropped
      if (dice == 3) next.push_back(f);  // duplicated later
      ReliableLayer& to = f.toB ? b : a;
      for (auto id : f.o.acks) to.acked(id);
      // Ack-only messages carry no message id and only retire sent messages.
      if (f.o.messageId) to.received(*f.o.messageId, f.o.opcode, f.o.payload);
    }
    wire = std::move(next);
    while (auto in = b.next()) got.push_back(in->payload[0]);
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace ovpn
