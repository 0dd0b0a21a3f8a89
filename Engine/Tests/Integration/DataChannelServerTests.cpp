// Traffic through the tunnel against Debian's OpenVPN 2.6 server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "Testing/IcmpProbe.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/Patience.hpp"
#include "Testing/RecordingClient.hpp"
#include "Testing/ServerFixture.hpp"

namespace ovpn::testing {
namespace {

using namespace std::chrono_literals;

struct Connected {
  std::unique_ptr<ServerFixture> server;
  std::unique_ptr<RecordingClient> client;
};

// Brings up a server with `options` and connects a client; skips without root.
std::string connect(const std::vector<std::string>& options, Connected& c, bool tlsKeyExport = true,
                    unsigned clockTickMS = 100,
                    std::function<void(std::uint32_t* flags)> onRenegotiationVerify = {}) {
  if (auto why = ServerFixture::unavailableReason()) return *why;
  std::string error;
  c.server = ServerFixture::up(options, error);
  if (!c.server) {
    ADD_FAILURE() << error;
    return {};
  }
  c.client = std::make_unique<RecordingClient>();
  c.client->onRenegotiationVerify = std::move(onRenegotiationVerify);
  Config config;
  config.content = c.server->profile();
  config.guiVersion = "TeskVPN-iOS development";
  config.hwAddrOverride = "teskvpn-ios";
  config.tlsKeyExport = tlsKeyExport;
  config.clockTickMS = clockTickMS;
  EXPECT_FALSE(c.client->eval_config(config).error);
  EXPECT_FALSE(
      c.client
          ->provide_creds({c.server->env("FIXTURE_SESSION_NAME"), c.server->env("FIXTURE_TICKET")})
          .error);
  c.client->startConnect(c.server->env("FIXTURE_CLIENT_NETNS"));
  EXPECT_TRUE(c.client->waitForEvent("CONNECTED", kPatience));
  return {};
}

class PingThroughTunnel : public ::testing::TestWithParam<const char*> {};

TEST_P(PingThroughTunnel, EchoAnsweredByServerAndBehindPushedRoute) {
  Connected c;
  std::string skip = connect({"--data-ciphers", GetParam()}, c);
  if (!skip.empty()) TESK_PREREQUISITE_MISSING() << skip;
  ASSERT_TRUE(c.client && c.client->count("CONNECTED") == 1);
  int fd = c.client->tunPeer();
  ASSERT_GE(fd, 0);
  std::uint16_t seq = 1;
  for (const char* target : {"10.213.0.1", "10.213.1.1"}) {
    EXPECT_TRUE(pingThroughTunnel(fd, "10.213.0.2", target, 0x77, seq++, 5s)) << target;
  }
  EXPECT_GE(c.client->stat("TUN_PACKETS_OUT"), 2);
  EXPECT_EQ(c.client->stat("DECRYPT_ERROR"), 0);
  EXPECT_NE(c.server->readFile("FIXTURE_SERVER_LOG")
                .find(std::string("Outgoing Data Channel: Cipher '") + GetParam() + "'"),
            std::string::npos);
  c.client->stop();
  EXPECT_FALSE(c.client->join().error);
}

TEST(EngineAgainstServer, KeysByThePrfWhenTheServerDoesNotExportThem) {
  Connected c;
  std::string skip = connect({}, c, false);
  if (!skip.empty()) TESK_PREREQUISITE_MISSING() << skip;
  ASSERT_TRUE(c.client && c.client->count("CONNECTED") == 1);
  EXPECT_TRUE(pingThroughTunnel(c.client->tunPeer(), "10.213.0.2", "10.213.0.1", 0x66, 1, 5s));
  EXPECT_EQ(c.client->stat("DECRYPT_ERROR"), 0);
  c.client->stop();
  EXPECT_FALSE(c.client->join().error);
}

INSTANTIATE_TEST_SUITE_P(EngineAgainstServer, PingThroughTunnel,
                         ::testing::Values("AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace ovpn::testing

namespace ovpn::testing {
namespace {

// Pings through the tunnel every 250 ms until `done` holds or `bound` has passed; returns how
// many of the pings were never answered. The tunnel runs over TCP, so a ping is lost only when
// the engine drops it; an answer may come late while a busy machine keeps the server's
// authentication script waiting for a CPU, so the pings do not wait for each other, and every
// answer that comes within `lateBound` after the last ping still counts.
int pingUntil(RecordingClient& client, const std::function<bool()>& done,
              std::chrono::seconds bound, std::chrono::seconds lateBound = 20s) {
  std::set<std::uint16_t> awaited;
  std::uint16_t seq = 100;
  int unsent = 0;
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (sendEcho(client.tunPeer(), "10.213.0.2", "10.213.1.1", 0x99, seq)) {
      awaited.insert(seq);
    } else {
      ++unsent;
    }
    ++seq;
    const auto next = std::chrono::steady_clock::now() + 250ms;
    while (std::chrono::steady_clock::now() < next) {
      collectEchoReplies(client.tunPeer(), "10.213.1.1", 0x99, awaited, 250ms);
      if (awaited.empty()) std::this_thread::sleep_until(next);
    }
  }
  collectEchoReplies(client.tunPeer(), "10.213.1.1", 0x99, awaited, lateBound);
  return unsent + static_cast<int>(awaited.size());
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class Renegotiation : public ::testing::TestWithParam<bool> {};

TEST_P(Renegotiation, SessionSurvivesServerRenegotiationsWithoutEvents) {
  const bool authToken = GetParam();
  // The server's own handshake window (a minute): a busy machine stretches a renegotiation's
  // handshake past its job's grace (seconds), and one that takes longer than the window fails.
  // The server times each key from the end of its handshake: however long one takes, the next
  // begins at most 3 s after it.
  std::vector<std::string> options = {"--reneg-sec", "3"};
  if (authToken) options.emplace_back("--auth-token");
  Connected c;
  std::string skip = connect(options, c);
  if (!skip.empty()) TESK_PREREQUISITE_MISSING() << skip;
  ASSERT_TRUE(c.client && c.client->count("CONNECTED") == 1);
  auto eventsBefore = c.client->eventNames();
  // Three renegotiations, each begun by the server and finished by the client; a busy machine
  // stretches the server's timer, so the traffic goes on until they have happened.
  auto renegotiated = [&] {
    return countOf(c.server->readFile("FIXTURE_SERVER_LOG"), "Control Channel: TLS") >= 4 &&
           c.client->renegotiationVerifiesElsewhere.load() +
                   c.client->renegotiationVerifiesOnConnectThread.load() >=
               3;
  };
  EXPECT_EQ(pingUntil(*c.client, renegotiated, 90s), 0)
      << "data for a key not held " << c.client->stat("KEY_STATE_ERROR") << ", congestion drops "
      << c.client->stat("LINK_CONGESTION_DROP") + c.client->stat("TUN_CONGESTION_DROP")
      << ", late jobs " << c.client->logCount("is late");
  EXPECT_EQ(c.client->eventNames(), eventsBefore);  // nothing reported to the host
  std::string log = c.server->readFile("FIXTURE_SERVER_LOG");
  EXPECT_GE(countOf(log, "TLS: soft reset"), 3)
      << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  std::string auth = c.server->readFile("FIXTURE_AUTH_LOG");
  // Without a token the ticket is sent again on every renegotiation; with one
  // the script runs only for the first authentication.
  if (authToken) {
    EXPECT_EQ(countOf(auth, "ACCEPT"), 1) << auth;
  } else {
    EXPECT_GE(countOf(auth, "ACCEPT"), 4) << auth;
  }
  EXPECT_EQ(countOf(auth, "REJECT"), 0) << auth;
  EXPECT_EQ(c.client->stat("DECRYPT_ERROR"), 0);
  // The new keys' public-key work ran off the thread that moves the data, unless a job waited for
  // a CPU past its grace on a busy machine and the session took its key back.
  const int late = c.client->logCount("is late");
  EXPECT_GE(c.client->renegotiationVerifiesElsewhere.load(), 3 - late);
  EXPECT_LE(c.client->renegotiationVerifiesOnConnectThread.load(), late);
  c.client->stop();
  EXPECT_FALSE(c.client->join().error);
}

// Pings until the server has authenticated the client `times` times, within a time shorter than
// the tick of the tests that use it (a minute); returns the pings never answered.
int pingUntilAuthenticated(Connected& c, int times) {
  return pingUntil(
      *c.client, [&] { return countOf(c.server->readFile("FIXTURE_AUTH_LOG"), "ACCEPT") >= times; },
      45s);
}

// A renegotiation's handshake work runs on another thread; its result must move the session on by
// itself, not wait for the session's periodic tick (here a minute, longer than the test).
TEST(EngineAgainstServer, ARenegotiationsHandshakeGoesOnWithoutTheTick) {
  Connected c;
  std::string skip = connect({"--reneg-sec", "5"}, c, true, 60000);
  if (!skip.empty()) TESK_PREREQUISITE_MISSING() << skip;
  ASSERT_TRUE(c.client && c.client->count("CONNECTED") == 1);
  // Two renegotiations within a time shorter than the tick: the first authentication, then one
  // for each renegotiation the client completed.
  EXPECT_EQ(pingUntilAuthenticated(c, 3), 0);
  std::string auth = c.server->readFile("FIXTURE_AUTH_LOG");
  EXPECT_GE(countOf(auth, "ACCEPT"), 3) << auth;
  EXPECT_EQ(c.client->stat("DECRYPT_ERROR"), 0);
  c.client->stop();
  EXPECT_FALSE(c.client->join().error);
}

// A handshake job held past its grace (its certificate check waits until the session has said
// it is late) is hurried, and the rest of that handshake goes on on the session's own thread: the
// renegotiation ends long before the tick (a minute here), which neither notices the late job nor
// moves the handshake on.
TEST(EngineAgainstServer, AHandshakeJobPastItsGraceEndsWithoutTheTick) {
  Connected c;
  std::atomic<bool> held{false};
  std::atomic<bool> sawLate{false};
  auto verify = [&](std::uint32_t*) {
    if (held.exchange(true)) return;
    sawLate = c.client->waitForLog("is late", kPatience);
  };
  std::string skip = connect({"--reneg-sec", "3"}, c, true, 60000, verify);
  if (!skip.empty()) TESK_PREREQUISITE_MISSING() << skip;
  ASSERT_TRUE(c.client && c.client->count("CONNECTED") == 1);
  // The first authentication, then the renegotiation's.
  EXPECT_EQ(pingUntilAuthenticated(c, 2), 0);
  EXPECT_TRUE(sawLate) << "the late job was not noticed at its grace";
  EXPECT_GE(countOf(c.server->readFile("FIXTURE_AUTH_LOG"), "ACCEPT"), 2)
      << "the hurried renegotiation waited for the tick";
  EXPECT_EQ(c.client->ticks.load(), 0);
  c.client->stop();
  EXPECT_FALSE(c.client->join().error);
}

// The session ends while a renegotiation's handshake job is still running on the other thread:
// stopped from outside, or failed by what the job itself found. Neither may crash, leak or act
// on the retired key (the sanitizer builds watch), and connect() returns once the job is done.
TEST(EngineAgainstServer, ASessionThatEndsDuringAHandshakeJobEndsCleanly) {
  struct Case {
    const char* name;
    bool stop;  // else the job rejects the certificate
    bool error;
    const char* event;
  };
  for (const Case& k : {Case{"stopped", true, false, "DISCONNECTED"},
                        Case{"rejected", false, true, "CERT_VERIFY_FAIL"}}) {
    SCOPED_TRACE(k.name);
    Connected c;
    std::atomic<bool> stopped{false};
    auto verify = [&, stop = k.stop](std::uint32_t* flags) {
      if (!stop) {
        *flags |= MBEDTLS_X509_BADCERT_NOT_TRUSTED;
        return;
      }
      if (stopped.exchange(true)) return;
      c.client->stop();
      // Long enough for the loop to see the stop and wait for this job.
      std::this_thread::sleep_for(300ms);
    };
    std::string skip = connect({"--reneg-sec", "3"}, c, true, 100, verify);
    if (!skip.empty()) TESK_PREREQUISITE_MISSING() << skip;
    ASSERT_TRUE(c.client && c.client->count("CONNECTED") == 1);
    EXPECT_TRUE(c.client->waitForEvent(k.event, kPatience));
    EXPECT_EQ(c.client->join().error, k.error);
    // The check ran once: in the job, unless the job waited for a CPU past its grace on a busy
    // machine and the session took its key back.
    const int late = c.client->logCount("is late");
    EXPECT_EQ(c.client->renegotiationVerifiesElsewhere.load() +
                  c.client->renegotiationVerifiesOnConnectThread.load(),
              1);
    EXPECT_GE(c.client->renegotiationVerifiesElsewhere.load(), 1 - late);
    EXPECT_EQ(c.client->count("DISCONNECTED"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(EngineAgainstServer, Renegotiation, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "WithAuthToken" : "WithTicket");
                         });

}  // namespace
}  // namespace ovpn::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "Testing/KernelTunnel.hpp"

namespace ovpn::testing {
namespace {

bool sendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

TEST(EngineAgainstServer, TcpThroughTheTunnelCarriesMegabytesIntact) {
  Connected c;
  std::string skip = connect({}, c);
  if (!skip.empty()) TESK_PREREQUISITE_MISSING() << skip;
  ASSERT_TRUE(c.client && c.client->count("CONNECTED") == 1);
  KernelTunnel tunnel(c.server->env("FIXTURE_CLIENT_NETNS"), "tesk0", "10.213.0.2/24",
                      "10.213.1.0/24", "10.213.0.1", c.client->tunPeer());
  ASSERT_TRUE(tunnel.ok());

  // An echo server behind the pushed route, in the server's namespace.
  int listener = -1;
  runInNetns(c.server->env("FIXTURE_SERVER_NETNS"), [&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7999);
    inet_pton(AF_INET, "10.213.1.1", &a.sin_addr);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0) {
      ::close(listener);
      listener = -1;
    }
  });
  ASSERT_GE(listener, 0);
  std::thread echo([listener] {
    timeval tv{30, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
      if (n <= 0 || !sendAll(conn, buf.data(), static_cast<std::size_t>(n))) break;
    }
    ::close(conn);
  });

  const std::size_t kSize = 4 << 20;
  std::vector<std::uint8_t> data(kSize);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> back;
  runInNetns(c.server->env("FIXTURE_CLIENT_NETNS"), [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7999);
    inet_pton(AF_INET, "10.213.1.1", &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return;
    }
    std::thread reader([&] {
      std::vector<std::uint8_t> buf(65536);
      while (back.size() < kSize) {
        ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        back.insert(back.end(), buf.begin(), buf.begin() + n);
      }
    });
    sendAll(s, data.data(), data.size());
    reader.join();
    ::close(s);
  });
  ::shutdown(listener, SHUT_RDWR);
  echo.join();
  ::close(listener);
  EXPECT_EQ(back.size(), kSize);
  EXPECT_TRUE(back == data);
  EXPECT_EQ(c.client->stat("DECRYPT_ERROR"), 0);
  EXPECT_GE(c.client->stat("TUN_BYTES_IN"), static_cast<long long>(kSize));
  EXPECT_GE(c.client->stat("TUN_BYTES_OUT"), static_cast<long long>(kSize));
  c.client->stop();
  EXPECT_FALSE(c.client->join().error);
}

}  // namespace
}  // namespace ovpn::testing
