/*
 * Provides the fixture's behaviour: the host's TLS setup hook, the deferred-job player and the
 * virtual-clock loop that joins a session to the fake server. `run` moves each turn's packets both
 * ways, through random loss and duplication, then lets `DeferredJobs::turn` run jobs that have
 * waited long enough, then advances the clock 100 ms and ticks the session. The `Renegotiation`
 * constructor first runs to the pushed options with jobs not deferred, so only the new key's jobs
 * are held.
 */
#include "SessionFixture.hpp"

#include <algorithm>
#include <random>

#include "Testing/CapturedExchange.hpp"
#include "Testing/FakeServerCredentials.hpp"
#include "ovpn/Opcode.hpp"

namespace ovpn::testing {

int Host::sessionTlsSetup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) {
  ++tlsSetups;
  if (tlsSetups > 1) {
    // `run` swaps `sent` out at the start of every turn, so this sees only what the session sent
    // in the current turn.
    softResetOutAtSetup.push_back(std::any_of(sent.begin(), sent.end(), [](const Bytes& p) {
      return !p.empty() && opcodeOf(p[0]) == Opcode::SoftResetV1;
    }));
  }
  int rc = mbedtls_ssl_setup(ssl, conf);
  // The override name applies from the second setup on; the first key is checked against the
  // settings' name.
  if (rc == 0 && renegotiationServerName && tlsSetups > 1) {
    rc = mbedtls_ssl_set_hostname(ssl, renegotiationServerName);
  }
  return rc;
}

void DeferredJobs::turn(TimePoint now) {
  for (auto& j : host.jobs) {
    if (stuckInStep) {
      EXPECT_TRUE(j.claim->beginStep());
    }
    waiting.push_back({std::move(j), 0});
  }
  host.jobs.clear();
  std::vector<std::uint64_t> due;
  for (auto it = waiting.begin(); it != waiting.end();) {
    // A job taken in turn T counts 1 there, so with `hold` 2 it runs in turn T+2.
    if (++it->turns <= hold) {
      ++it;
      continue;
    }
    it->job.run();
    due.push_back(it->job.id);
    it = waiting.erase(it);
  }
  // Reports come after the loop; jobs they start land in `host.jobs`, which was cleared above, and
  // are taken next turn.
  for (auto id : due) session.handshakeJobDone(id, now);
}

TimePoint run(Session& s, Host& host, FakeServer& server, Wire wire, std::uint32_t seed,
              Duration limit, std::function<bool()> done, TimePoint start, DeferredJobs* jobs) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dice(0, 1);
  auto now = start;
  const auto end = now + limit;
  // With no `done`, the caller has not started the session, and the run stops at the pushed
  // options.
  if (!done) {
    s.start(now);
    done = [&] { return host.pushed.has_value(); };
  }
  while (now < end && !done() && !host.failure) {
    std::vector<Bytes> toServer;
    toServer.swap(host.sent);
    std::vector<Bytes> toClient;
    for (auto& p : toServer) {
      // Each packet draws once for loss and, if kept, once for duplication, so a seed fixes the
      // whole run.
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
    // With the default 120 s limit this allows at most 1200 turns.
    now += 100ms;
    s.tick(now);
  }
  return now;
}

SessionSettings settings(const std::string& verifyName) {
  SessionSettings st;
  st.caPem = testing::fake::kCaPem;
  st.verifyName = verifyName;
  st.tlsCryptKey = *TlsCryptV2Key::fromPem(testing::captured::kTlsCryptV2ClientKeyPem);
  st.username = "tesktcp-0123456789abcdef0123456789abcdef";
  st.password = std::string(43, 'T');
  st.peerInfo = "IV_PROTO=142\n";
  return st;
}

Renegotiation::Renegotiation(std::uint32_t seed, Options o) : jobs{s, host, o.hold, {}} {
  host.renegotiationServerName = o.renegotiationServerName;
  // `deferJobs` is still false here, so the first handshake runs inline.
  now = run(s, host, server, {}, seed);
  host.deferJobs = o.deferJobs;
  if (host.pushed) server.renegotiate(1, o.serverAnswers);
}

}  // namespace ovpn::testing
