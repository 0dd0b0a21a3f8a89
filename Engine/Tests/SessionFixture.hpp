// A session against the fake server on a virtual clock, with the host's side recorded and its
// handshake jobs held for the test, for the session's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Testing/FakeServer.hpp"
#include "ovpn/Session.hpp"

namespace ovpn::testing {

using namespace std::chrono_literals;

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
  int sessionTlsSetup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) override;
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

  void turn(TimePoint now);
};

struct Wire {
  double drop = 0, duplicate = 0;
};

// Runs a session against the fake server on a virtual clock until it is
// pushed, fails, or `limit` of virtual time passed. Each packet may be
// dropped or delivered twice (TCP never does either; the layers must not care).
TimePoint run(Session& s, Host& host, FakeServer& server, Wire wire, std::uint32_t seed,
              Duration limit = 120s, std::function<bool()> done = {},
              TimePoint start = TimePoint{} + 1h, DeferredJobs* jobs = nullptr);

SessionSettings settings(const std::string& verifyName = "fake.test");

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
  Renegotiation(std::uint32_t seed, Options o);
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

}  // namespace ovpn::testing
