// A renegotiation's handshake run as jobs on the host's thread, and the bounds while a job is out.

#include <gtest/gtest.h>

#include "SessionFixture.hpp"
#include "Testing/FakeServer.hpp"
#include "ovpn/Session.hpp"

namespace ovpn::testing {
namespace {

// A renegotiation's TLS work goes to the host as jobs that finish later. Meanwhile the old key
// keeps carrying control traffic (here the session's PUSH_REQUESTs) over a lossy wire, the new
// key's payloads wait in order (the server's flight spans many of them), and the key comes up
// once the jobs are done.
TEST(Session, ARenegotiationsHandshakeRunsAsJobsWhileTheOldKeyGoesOn) {
  Host host;
  host.deferJobs = true;
  auto st = settings();
  FakeServer::Script script;
  script.reply = "INFO,options follow";  // the session keeps asking for them on key 0
  script.tlsChunk = 100;                 // a flight spans many messages
  FakeServer server(st.tlsCryptKey, script);
  Session s(host, st);
  const auto start = TimePoint{} + 1h;
  s.start(start);
  auto now = run(
      s, host, server, {0.1, 0.1}, 31, 30s, [&] { return !host.keyIds.empty(); }, start);
  ASSERT_EQ(host.keyIds, std::vector<int>{0});
  EXPECT_EQ(host.jobsTaken, 0);  // the first key's handshake runs at once

  server.renegotiate(1);
  DeferredJobs jobs{s, host, 25, {}};  // each job takes 2.5 s
  std::size_t asked = server.clientTexts.size();
  std::size_t askedWhilePending = 0;
  run(
      s, host, server, {0.1, 0.1}, 32, 60s,
      [&] {
        if (!jobs.waiting.empty() || !host.jobs.empty()) {
          EXPECT_EQ(host.keyIds, std::vector<int>{0});
          askedWhilePending += server.clientTexts.size() - asked;
        }
        asked = server.clientTexts.size();
        return host.keyIds.size() == 2;
      },
      now, &jobs);
  ASSERT_FALSE(host.failure) << host.failure->event << " " << host.failure->info;
  EXPECT_EQ(host.keyIds, (std::vector<int>{0, 1}));
  EXPECT_GE(host.jobsTaken, 3);  // our hello, the answer to the server's flight, its finish
  EXPECT_GE(askedWhilePending, 2u);
  EXPECT_EQ(server.keyMethodsSeen, 2);
}

// What a job finds decides as a step on the session's thread would: a certificate the new key
// must not accept ends the session once the job reports back, and the credentials stay here.
TEST(Session, ACertificateRejectedInsideAJobEndsTheSession) {
  Renegotiation r(33, {.hold = 2, .renegotiationServerName = "other.test"});
  ASSERT_TRUE(r.host.pushed);
  r.goOn(34, 30s, [] { return false; });
  ASSERT_TRUE(r.host.failure);
  EXPECT_EQ(r.host.failure->event, "CERT_VERIFY_FAIL");
  EXPECT_EQ(r.host.failure->stat, Stat::CertVerifyFail);
  EXPECT_TRUE(r.s.ended());
  EXPECT_EQ(r.server.keyMethodsSeen, 1);
  EXPECT_EQ(r.host.keyIds, std::vector<int>{0});
}

// The server starts another key while our job for the previous new key is still out: that key is
// retired, the job (which still holds its TLS object) reports back late and is ignored, and the
// next key comes up.
TEST(Session, AJobForARetiredKeyIsIgnored) {
  Renegotiation r(35, {});
  ASSERT_TRUE(r.host.pushed);
  r.now = r.goOn(36, 10s, [&] { return !r.jobs.waiting.empty(); });
  ASSERT_EQ(r.jobs.waiting.size(), 1u);
  HandshakeJob stale = std::move(r.jobs.waiting[0].job);
  r.jobs.waiting.clear();

  r.jobs.hold = 1;
  r.server.renegotiate(2);
  bool staleReported = false;
  r.goOn(37, 30s, [&] {
    if (!staleReported && r.host.jobsTaken >= 2) {
      // Key 1 is gone by now: its job runs to its end and reports.
      stale.run();
      r.s.handshakeJobDone(stale.id, r.now);
      staleReported = true;
    }
    return r.host.keyIds.size() == 2;
  });
  ASSERT_FALSE(r.host.failure) << r.host.failure->event << " " << r.host.failure->info;
  EXPECT_TRUE(staleReported);
  EXPECT_EQ(r.host.keyIds, (std::vector<int>{0, 2}));
}

// --- Bounds while a handshake job is out

// A job that does not come back in time (its idle-priority thread waits for the CPU) ends the
// wait: the session takes the key back and steps the rest of the handshake itself. Never started,
// the job is taken back at once, and running it later touches nothing; inside a step, the job
// keeps the key until that step ends, then stops and comes back.
TEST(Session, AJobThatDoesNotComeBackInTimeIsTakenBackAndTheHandshakeGoesOnHere) {
  for (bool inStep : {false, true}) {
    SCOPED_TRACE(inStep ? "the job is inside a step" : "the job never started");
    Renegotiation r(41, {});
    ASSERT_TRUE(r.host.pushed);
    r.jobs.stuckInStep = inStep;
    const auto renegotiated = r.now;
    r.now = r.goOn(42, 30s, [&] { return r.host.logged("is late"); });
    ASSERT_FALSE(r.host.failure) << r.host.failure->event << " " << r.host.failure->info;
    ASSERT_TRUE(r.host.logged("is late"));
    EXPECT_GE(r.now - renegotiated, Session::kJobGrace);
    EXPECT_LT(r.now - renegotiated, Session::kJobGrace + 1s);
    ASSERT_EQ(r.jobs.waiting.size(), 1u);
    // Only a step under way is waited for, and then the host is told so that it lets the job's
    // thread have the CPU to end it.
    EXPECT_EQ(r.host.lateJobsInStep, inStep ? 1 : 0);
    HandshakeJob late = std::move(r.jobs.waiting[0].job);
    r.jobs.waiting.clear();
    if (inStep) {
      // The key stays with the job while its step goes on.
      r.now = r.goOn(43, 3s, [] { return false; });
      EXPECT_EQ(r.host.keyIds, std::vector<int>{0});
      EXPECT_FALSE(late.claim->endStep());  // the job stops after its step
      r.s.handshakeJobDone(late.id, r.now);
    }
    r.goOn(44, 30s, [&] { return r.host.keyIds.size() == 2; });
    ASSERT_FALSE(r.host.failure) << r.host.failure->event << " " << r.host.failure->info;
    EXPECT_EQ(r.host.keyIds, (std::vector<int>{0, 1}));
    EXPECT_EQ(r.host.jobsTaken, 1);  // the rest of this handshake ran here
    EXPECT_EQ(r.server.keyMethodsSeen, 2);
    if (!inStep) {
      EXPECT_FALSE(late.claim->beginStep());
      late.run();  // finds the key taken back
      r.s.handshakeJobDone(late.id, r.now);
      EXPECT_FALSE(r.host.failure);
    }
  }
}

// While a job has the new key, what the server sends for that key waits, up to a bound: beyond
// it the messages stay in the receive window, and those beyond that are dropped unacknowledged
// and counted, so the server keeps them and sends them again. Before the bound, every message
// is acknowledged.
TEST(Session, ControlForAKeyWhoseJobIsOutIsBoundedAndTheRestDroppedUnacknowledged) {
  constexpr std::size_t kMessage = 1000;
  constexpr std::size_t kTaken =
      KeyState::kMaxHeldCiphertext / kMessage + 1 + ReliableLayer::kReceiveWindow;
  for (std::size_t sent : {kTaken - 5, kTaken + 100}) {
    SCOPED_TRACE(sent);
    Renegotiation r(45, {.serverAnswers = false});
    ASSERT_TRUE(r.host.pushed);
    r.now = r.goOn(46, 10s, [&] { return r.host.jobsTaken == 1; });
    ASSERT_EQ(r.host.jobsTaken, 1);
    for (std::size_t i = 0; i < sent; ++i) r.server.sendRawControl(1, Bytes(kMessage, 0x17));
    // Well inside the job's grace: the job still has the key throughout.
    r.goOn(47, Session::kJobGrace - 1s, [] { return false; });
    ASSERT_FALSE(r.host.failure) << r.host.failure->event << " " << r.host.failure->info;
    ASSERT_FALSE(r.host.logged("is late"));
    if (sent < kTaken) {
      EXPECT_EQ(r.server.unacknowledged(1), 0u);
      EXPECT_EQ(r.host.counts[Stat::ControlBacklogDrop], 0);
    } else {
      EXPECT_EQ(r.server.unacknowledged(1), sent - kTaken);
      EXPECT_GT(r.host.counts[Stat::ControlBacklogDrop], 0);
    }
  }
}

}  // namespace
}  // namespace ovpn::testing
