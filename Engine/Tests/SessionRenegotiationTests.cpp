// Renegotiations of the data key: the server's, the session's own, and one left unanswered.

#include <gtest/gtest.h>

#include "SessionFixture.hpp"
#include "Testing/FakeServer.hpp"
#include "ovpn/Session.hpp"

namespace ovpn::testing {
namespace {

TEST(Session, FollowsServerRenegotiationsThroughTheKeyIdWrap) {
  Host host;
  auto st = settings();
  FakeServer server(st.tlsCryptKey, {});
  Session s(host, st);
  auto now = run(s, host, server, {0.1, 0.1}, 5);
  ASSERT_TRUE(host.pushed);
  // Key ids run 1..7 and then wrap to 1 (0 is only the first key).
  std::vector<int> expected = {0};
  for (int round = 0; round < 9; ++round) {
    std::uint8_t next = static_cast<std::uint8_t>(round % 7 + 1);
    expected.push_back(next);
    server.renegotiate(next);
    now = run(
        s, host, server, {0.1, 0.1}, 100 + static_cast<std::uint32_t>(round), 60s,
        [&] { return host.keyIds.size() == expected.size(); }, now);
    ASSERT_FALSE(host.failure) << host.failure->event << " " << host.failure->info;
  }
  EXPECT_EQ(host.keyIds, expected);
  // Our answer to each soft reset went out before the new key's (costly) TLS setup: the server
  // may be holding a data packet for us until we acknowledge its reset.
  EXPECT_EQ(host.softResetOutAtSetup, std::vector<bool>(9, true));
  EXPECT_EQ(server.keyMethodsSeen, 10);  // the ticket went with every key
  EXPECT_EQ(server.seenPassword, st.password);
  EXPECT_EQ(host.progress, std::vector<std::string>{"GET_CONFIG"});  // nothing else to report
}

TEST(Session, StartsItsOwnRenegotiationOnceAndTheServerFollows) {
  Host host;
  auto st = settings();
  FakeServer server(st.tlsCryptKey, {});
  Session s(host, st);
  auto now = run(s, host, server, {0.1, 0.1}, 11);
  ASSERT_TRUE(host.pushed);
  ASSERT_TRUE(s.renegotiate(now));
  EXPECT_FALSE(s.renegotiate(now));  // one at a time
  run(
      s, host, server, {0.1, 0.1}, 12, 60s, [&] { return host.keyIds.size() == 2; }, now);
  ASSERT_FALSE(host.failure) << host.failure->event << " " << host.failure->info;
  EXPECT_EQ(host.keyIds, (std::vector<int>{0, 1}));
  EXPECT_EQ(server.clientRenegotiations, 1);
  EXPECT_EQ(server.keyMethodsSeen, 2);
}

// Plays a lossless wire with the clock standing until both sides are quiet, then lets
// 100 ms pass with a tick, and so on; returns the ticks until the session answered the
// server's first TLS flight on `keyId` with its key exchange (its second CONTROL_V1 on that
// key, after the hello), or -1.
int ticksBeforeKeyExchange(Session& s, Host& host, FakeServer& server, std::uint8_t keyId,
                           TimePoint& now) {
  int controls = 0;
  for (int ticks = 0; ticks <= 10 && !host.failure; ++ticks) {
    for (bool moved = true; moved;) {
      moved = false;
      std::vector<Bytes> toClient = server.tick(now);
      std::vector<Bytes> toServer;
      toServer.swap(host.sent);
      for (auto& p : toServer) {
        if (opcodeOf(p[0]) == Opcode::ControlV1 && keyIdOf(p[0]) == keyId && ++controls == 2) {
          return ticks;
        }
        for (auto& r : server.receive(p, now)) toClient.push_back(std::move(r));
      }
      for (auto& p : toClient) s.receive(p, now);
      moved = !toServer.empty() || !toClient.empty();
    }
    now += 100ms;
    s.tick(now);
  }
  return -1;
}

// The public-key steps of a handshake take milliseconds each. While a key carries data they
// run one per turn of the loop (the data moves in between, on the old key); the first
// handshake, with nothing to wait, runs straight through.
TEST(Session, ARenegotiationsHandshakeSpreadsItsCostlyStepsOverTicks) {
  Host host;
  auto st = settings();
  FakeServer server(st.tlsCryptKey, {});
  Session s(host, st);
  auto now = TimePoint{} + 1h;
  s.start(now);
  EXPECT_EQ(ticksBeforeKeyExchange(s, host, server, 0, now), 0);
  now = run(
      s, host, server, {}, 21, 30s, [&] { return host.pushed.has_value(); }, now);
  ASSERT_TRUE(host.pushed);

  server.renegotiate(1);
  const int ticks = ticksBeforeKeyExchange(s, host, server, 1, now);
  EXPECT_GE(ticks, 1);
  EXPECT_LE(ticks, 3);
  EXPECT_EQ(host.keyIds, std::vector<int>{0});  // the old key still carries the data
  run(
      s, host, server, {}, 22, 30s, [&] { return host.keyIds.size() == 2; }, now);
  ASSERT_FALSE(host.failure) << host.failure->event << " " << host.failure->info;
  EXPECT_EQ(host.keyIds, (std::vector<int>{0, 1}));
}

TEST(Session, AnswersARenegotiationThatComesBeforeThePushedOptions) {
  Host host;
  auto st = settings();
  FakeServer::Script script;
  script.reply = "INFO,options follow";  // no PUSH_REPLY yet
  FakeServer server(st.tlsCryptKey, script);
  Session s(host, st);
  const auto start = TimePoint{} + 1h;
  s.start(start);
  auto now = run(
      s, host, server, {}, 13, 30s, [&] { return !host.keyIds.empty(); }, start);
  ASSERT_EQ(host.keyIds, std::vector<int>{0});
  server.renegotiate(1);
  run(
      s, host, server, {}, 14, 60s, [&] { return host.keyIds.size() == 2; }, now);
  ASSERT_FALSE(host.failure) << host.failure->event << " " << host.failure->info;
  EXPECT_EQ(host.keyIds, (std::vector<int>{0, 1}));
  EXPECT_FALSE(host.pushed);
}

// The hand window holds also while the new key's handshake job is still out with the host, and
// the job's late report changes nothing.
TEST(Session, UnansweredRenegotiationEndsWithHandshakeTimeout) {
  for (bool jobStuck : {false, true}) {
    SCOPED_TRACE(jobStuck ? "job never returns in time" : "server never answers");
    Renegotiation r(6, {.deferJobs = jobStuck, .serverAnswers = false});
    ASSERT_TRUE(r.host.pushed);
    // A stuck job is one inside a step that never ends: the session cannot take its key back.
    r.jobs.stuckInStep = true;
    auto end = r.goOn(7, 120s, [] { return false; });
    ASSERT_TRUE(r.host.failure);
    EXPECT_EQ(r.host.failure->event, "HANDSHAKE_TIMEOUT");
    EXPECT_EQ(r.host.failure->stat, Stat::HandshakeTimeout);
    EXPECT_GE(end - r.now, Session::kHandWindow);
    EXPECT_LT(end - r.now, Session::kHandWindow + 1s);
    if (jobStuck) {
      ASSERT_EQ(r.jobs.waiting.size(), 1u);
      r.jobs.waiting[0].job.run();
      r.s.handshakeJobDone(r.jobs.waiting[0].job.id, end);
      r.host.sent.clear();
      r.s.tick(end + 1s);
      EXPECT_TRUE(r.host.sent.empty());
      EXPECT_EQ(r.host.keyIds, std::vector<int>{0});
    }
  }
}

}  // namespace
}  // namespace ovpn::testing
