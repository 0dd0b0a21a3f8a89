#include "ovpn/Session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string_view>

#include "Testing/CapturedExchange.hpp"
#include "Testing/FakeServer.hpp"
#include "Testing/FakeServerCredentials.hpp"
#include "ovpn/Opcode.hpp"

namespace ovpn {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

struct Host : SessionHost {
  std::vector<Bytes> sent;
  std::vector<std::string> progress;
  std::optional<PushOptions> pushed;
  std::optional<SessionFailure> failure;
  std::optional<DataKeyMaterial> keys;
  std::vector<int> keyIds;
  void sessionSend(Bytes p) override { sent.push_back(std::move(p)); }
  void sessionProgress(const std::string& e) override { progress.push_back(e); }
  bool sessionPushed(const PushOptions& o) override {
    pushed = o;
    return true;
  }
  void sessionFailed(const SessionFailure& f) override { failure = f; }
  void sessionKeyReady(std::uint8_t id, const DataKeyMaterial& m) override {
    keys = m;
    keyIds.push_back(id);
  }
  void sessionCount(Stat stat) override { ++counts[stat]; }
  void sessionLog(const std::string& text) override { logs.push_back(text); }
  std::map<Stat, int> counts;
  std::vector<std::string> logs;
  bool logged(std::string_view part) const {
    return std::any_of(logs.begin(), logs.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  int sessionTlsSetup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) override {
    ++tlsSetups;
    if (tlsSetups > 1) {
      softResetOutAtSetup.push_back(std::any_of(sent.begin(), sent.end(), [](const Bytes& p) {
        return !p.empty() && opcodeOf(p[0]) == Opcode::SoftResetV1;
      }));
    }
    int rc = mbedtls_ssl_setup(ssl, conf);
    if (rc == 0 && renegotiationServerName && tlsSetups > 1) {
      rc = mbedtls_ssl_set_hostname(ssl, renegotiationServerName);
    }
    return rc;
  }
  // With `deferJobs`, handshake jobs wait in `jobs` for the test to run them.
  bool sessionHandshakeJob(HandshakeJob job) override {
    if (!deferJobs) return false;
    jobs.push_back(std::move(job));
    ++jobsTaken;
    return true;
  }
  void sessionHandshakeJobLate() override { ++lateJobsInStep; }
  bool deferJobs = false;
  std::vector<HandshakeJob> jobs;
  int jobsTaken = 0;
  int lateJobsInStep = 0;  // the session waits for a late job's step (the host hurries it)
  int tlsSetups = 0;
  // For each TLS setup after the first: whether our soft reset had been sent by then (in the
  // same turn of the wire).
  std::vector<bool> softResetOutAtSetup;
  const char* renegotiationServerName = nullptr;  // the name Mbed TLS checks from the second key on
};

// Plays the host's thread for deferred handshake jobs: each runs after waiting `hold` turns of
// the wire and is reported done right away.
struct DeferredJobs {
  struct Waiting {
    HandshakeJob job;
    int turns = 0;
  };
  Session& session;
  Host& host;
  int hold;
  std::vector<Waiting> waiting;
  // Each job taken is inside a step that does not end (its thread took the claim, then no CPU).
  bool stuckInStep = false;

  void turn(TimePoint now) {
    for (auto& j : host.jobs) {
      if (stuckInStep) {
        EXPECT_TRUE(j.claim->beginStep());
      }
      waiting.push_back({std::move(j), 0});
    }
    host.jobs.clear();
    std::vector<std::uint64_t> due;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (++it->turns <= hold) {
        ++it;
        continue;
      }
      it->job.run();
      due.push_back(it->job.id);
      it = waiting.erase(it);
    }
    for (auto id : due) session.handshakeJobDone(id, now);
  }
};

struct Wire {
  double drop = 0, duplicate = 0;
};

// Runs a session against the fake server on a virtual clock until it is
// pushed, fails, or `limit` of virtual time passed. Each packet may be
// dropped or delivered twice (TCP never does either; the layers must not care).
TimePoint run(Session& s, Host& host, FakeServer& server, Wire wire, std::uint32_t seed,
              Duration limit = 120s, std::function<bool()> done = {},
              TimePoint start = TimePoint{} + 1h, DeferredJobs* jobs = nullptr) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dice(0, 1);
  auto now = start;
  const auto end = now + limit;
  if (!done) {
    s.start(now);
    done = [&] { return host.pushed.has_value(); };
  }
  while (now < end && !done() && !host.failure) {
    std::vector<Bytes> toServer;
    toServer.swap(host.sent);
    std::vector<Bytes> toClient;
    for (auto& p : toServer) {
      if (dice(rng) < wire.drop) continue;
      int copies = dice(rng) < wire.duplicate ? 2 : 1;
      for (int i = 0; i < copies; ++i) {
        for (auto& r : server.receive(p, now)) toClient.push_back(std::move(r));
      }
    }
    for (auto& r : server.tick(now)) toClient.push_back(std::move(r));
    for (auto& p : toClient) {
      if (dice(rng) < wire.drop) continue;
      int copies = dice(rng) < wire.duplicate ? 2 : 1;
      for (int i = 0; i < copies; ++i) s.receive(p, now);
    }
    if (jobs) jobs->turn(now);
    now += 100ms;
    s.tick(now);
  }
  return now;
}

SessionSettings settings(const std::string& verifyName = "fake.test") {
  SessionSettings st;
  st.caPem = testing::fake::kCaPem;
  st.verifyName = verifyName;
  st.tlsCryptKey = *TlsCryptV2Key::fromPem(testing::captured::kTlsCryptV2ClientKeyPem);
  st.username = "tesktcp-0123456789abcdef0123456789abcdef";
  st.password = std::string(43, 'T');
  st.peerInfo = "IV_PROTO=142\n";
  return st;
}

// A session that reached its pushed options over a clean wire, after which the server began a
// renegotiation of key 1. Unless `deferJobs` is off, the new key's handshake jobs wait in `jobs`
// for the test, each for `hold` turns of the wire (by default none returns by itself).
struct Renegotiation {
  struct Options {
    bool deferJobs = true;
    int hold = std::numeric_limits<int>::max();
    bool serverAnswers = true;                      // false: the server ignores the new handshake
    const char* renegotiationServerName = nullptr;  // the name checked from the second key on
  };
  Renegotiation(std::uint32_t seed, Options o) : jobs{s, host, o.hold, {}} {
    host.renegotiationServerName = o.renegotiationServerName;
    now = run(s, host, server, {}, seed);
    host.deferJobs = o.deferJobs;
    if (host.pushed) server.renegotiate(1, o.serverAnswers);
  }
  // Runs the wire on from `now` with the jobs in play (as `run`); returns where it stopped.
  TimePoint goOn(std::uint32_t seed, Duration limit, std::function<bool()> done) {
    return run(s, host, server, {}, seed, limit, std::move(done), now, &jobs);
  }

  Host host;
  SessionSettings st = settings();
  FakeServer server{st.tlsCryptKey, {}};
  Session s{host, st};
  DeferredJobs jobs;
  TimePoint now;
};

TEST(Session, ReachesPushOverACleanWire) {
  Host host;
  auto st = settings();
  FakeServer server(st.tlsCryptKey, {});
  Session s(host, st);
  run(s, host, server, {}, 1);
  ASSERT_TRUE(host.pushed) << (host.failure ? host.failure->event + " " + host.failure->info : "");
  EXPECT_EQ(host.progress, std::vector<std::string>{"GET_CONFIG"});
  EXPECT_EQ(server.seenUser, st.username);
  EXPECT_EQ(server.seenPassword, st.password);
  EXPECT_EQ(server.seenPeerInfo, st.peerInfo);
  ASSERT_TRUE(host.keys);
  EXPECT_EQ(host.keys->exported.size(), 256u);
  EXPECT_EQ(host.keys->prf.size(), 256u);
  EXPECT_EQ(host.pushed->ipv4->address, "10.9.0.2");
  EXPECT_EQ(server.resetsSeen, 1);
}

TEST(Session, ReachesPushOverANoisyWire) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    Host host;
    auto st = settings();
    FakeServer server(st.tlsCryptKey, {});
    Session s(host, st);
    run(s, host, server, {0.25, 0.15}, seed);
    ASSERT_TRUE(host.pushed) << "seed " << seed << " "
                             << (host.failure ? host.failure->event + " " + host.failure->info
                                              : "no result");
    EXPECT_EQ(server.seenPassword, st.password) << seed;
    EXPECT_EQ(server.resetsSeen, 1) << seed;  // duplicates are not handled twice
  }
}

// A server that never ends its continuations: 2000 messages of about 60 bytes.
std::string continuationFlood() {
  std::string flood;
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) flood.push_back('\0');
    flood +=
        "PUSH_REPLY,route 10." + std::to_string(i % 250) + ".0.0 255.255.0.0,push-continuation 2";
  }
  return flood;
}

TEST(Session, ServerMessagesEndTheSession) {
  struct Case {
    std::string reply;
    std::string event;
    bool fatal;
  };
  for (const auto& c : std::vector<Case>{
           {"AUTH_FAILED", "AUTH_FAILED", true},
           {"AUTH_FAILED,SESSION: token expired", "SESSION_EXPIRED", true},
           {"HALT,bye", "CLIENT_HALT", true},
           {"RESTART", "CLIENT_RESTART", false},
           {"PUSH_REPLY,ifconfig 10.0.0.300 255.255.255.0", "PUSH_ERROR", true},
           {continuationFlood(), "PUSH_ERROR", true},
       }) {
    Host host;
    auto st = settings();
    FakeServer::Script script;
    script.reply = c.reply;
    FakeServer server(st.tlsCryptKey, script);
    Session s(host, st);
    run(s, host, server, {}, 3);
    ASSERT_TRUE(host.failure) << c.reply;
    EXPECT_EQ(host.failure->event, c.event) << c.reply;
    EXPECT_EQ(host.failure->fatal, c.fatal) << c.reply;
    EXPECT_TRUE(s.ended());
    EXPECT_FALSE(host.pushed);
  }
}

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

TEST(Session, AsksForItsOptionsOnlyWhenTheServerDoesNotPushThemBySelf) {
  {
    // A server that pushes right after authentication is never asked.
    Host host;
    auto st = settings();
    FakeServer server(st.tlsCryptKey, {});
    Session s(host, st);
    auto now = run(s, host, server, {}, 16);
    ASSERT_TRUE(host.pushed);
    run(
        s, host, server, {}, 16, 5s, [] { return false; }, now);
    EXPECT_EQ(server.clientTexts, std::vector<std::string>{});
  }
  // One that does not is asked a second after the keys, then every 2 s.
  Host host;
  auto st = settings();
  FakeServer::Script script;
  script.reply = "INFO,options follow";
  FakeServer server(st.tlsCryptKey, script);
  Session s(host, st);
  const auto start = TimePoint{} + 1h;
  s.start(start);
  const auto keyed = run(
      s, host, server, {}, 17, 30s, [&] { return !host.keyIds.empty(); }, start);
  ASSERT_EQ(host.keyIds, std::vector<int>{0});
  const auto asked = run(
      s, host, server, {}, 17, 10s, [&] { return !server.clientTexts.empty(); }, keyed);
  EXPECT_GE(asked - keyed, 1s);
  EXPECT_LE(asked - keyed, 1200ms);
  const auto again = run(
      s, host, server, {}, 17, 10s, [&] { return server.clientTexts.size() == 2; }, asked);
  EXPECT_GE(again - asked, 1900ms);
  EXPECT_LE(again - asked, 2200ms);
  EXPECT_EQ(server.clientTexts, (std::vector<std::string>{"PUSH_REQUEST", "PUSH_REQUEST"}));
}

TEST(Session, TheControlPacketCounterEndsTheSessionInsteadOfWrapping) {
  Host host;
  auto st = settings();
  st.tlsCryptFirstPacketId = 0xfffffffcu;  // 4 packets left, fewer than a handshake needs
  FakeServer server(st.tlsCryptKey, {});
  Session s(host, st);
  run(s, host, server, {}, 15);
  ASSERT_TRUE(host.failure);
  EXPECT_EQ(host.failure->event, "TLS_CRYPT_COUNTER_END");
  EXPECT_TRUE(host.failure->fatal);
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

TEST(Session, WrongServerNameFailsCertificateVerification) {
  Host host;
  auto st = settings("other.test");
  FakeServer server(st.tlsCryptKey, {});
  Session s(host, st);
  run(s, host, server, {}, 4);
  ASSERT_TRUE(host.failure);
  EXPECT_EQ(host.failure->event, "CERT_VERIFY_FAIL");
  EXPECT_EQ(host.failure->stat, Stat::CertVerifyFail);
  EXPECT_FALSE(server.seenPassword);  // credentials never left the client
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
}  // namespace ovpn
