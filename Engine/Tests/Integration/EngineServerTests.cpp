// The engine against Debian's OpenVPN 2.6 server in network namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <thread>

#include "Testing/LoopbackPeer.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/RecordingClient.hpp"
#include "Testing/ServerFixture.hpp"

namespace ovpn::testing {
namespace {

using namespace std::chrono_literals;

// Returns null with skip filled when the fixture reports a missing prerequisite, and then starts
// no server. Otherwise it starts the server with the given options. A failed start is recorded as
// a non-fatal failure and still returns null with skip left empty, so the caller's ASSERT_TRUE is
// what ends the test.
std::unique_ptr<ServerFixture> upOrSkip(const std::vector<std::string>& options,
                                        std::string& skip) {
  if (auto why = ServerFixture::unavailableReason()) {
    skip = *why;
    return nullptr;
  }
  std::string error;
  auto f = ServerFixture::up(options, error);
  if (!f) ADD_FAILURE() << error;
  return f;
}

// Declares skip_ and var in the enclosing scope, so each test body can use it only once. The
// arguments after var become the server's option list, and none gives an empty list. The skip
// check comes before the assertion, so a missing prerequisite goes to the prerequisite macro first
// instead of surfacing only as a null fixture.
#define FIXTURE_OR_SKIP(var, ...)                           \
  std::string skip_;                                        \
  auto var = upOrSkip({__VA_ARGS__}, skip_);                \
  if (!skip_.empty()) TESK_PREREQUISITE_MISSING() << skip_; \
  ASSERT_TRUE(var)

// The GUI version and hardware address set here are the values the first test looks for in the
// server's peer-info log. The 100 ms clock tick is what the silent-server test counts against its
// time-out.
Config configFor(const std::string& profile, int connTimeout = 20) {
  Config c;
  c.content = profile;
  c.protoOverride = "tcp";
  c.allowUnusedAddrFamilies = "no";
  c.compressionMode = "no";
  c.guiVersion = "TeskVPN-iOS development";
  c.hwAddrOverride = "teskvpn-ios";
  c.connTimeout = connTimeout;
  c.clockTickMS = 100;
  return c;
}

// An ASSERT in a void helper returns only from the helper, so a rejected config or credentials
// does not stop the calling test from going on to connect.
void prepare(RecordingClient& client, const std::string& profile, const std::string& user,
             const std::string& password, int connTimeout = 20) {
  auto ev = client.eval_config(configFor(profile, connTimeout));
  ASSERT_FALSE(ev.error) << ev.message;
  auto st = client.provide_creds({user, password});
  ASSERT_FALSE(st.error) << st.message;
}

// Puts one name on each line; in this file it only feeds failure messages.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// Runs the full happy path in the client's namespace: the builder calls must match the pushed
// plan, the server must see the right credentials and peer info, and a stop must end the session
// quickly and cleanly.
TEST(EngineAgainstServer, ConnectsWithThePushedPlanAndStopsPromptly) {
  FIXTURE_OR_SKIP(server);
  RecordingClient client;
  prepare(client, server->profile(), server->env("FIXTURE_SESSION_NAME"),
          server->env("FIXTURE_TICKET"));
  client.startConnect(server->env("FIXTURE_CLIENT_NETNS"));
  ASSERT_TRUE(client.waitForEvent("CONNECTED", 20s)) << joined(client.eventNames());

  // The exact order the engine drives the tun builder before CONNECTED. The teardown call comes
  // only at stop, which is why it is checked separately as the last entry afterwards.
  std::vector<std::string> expectedCalls = {
      "new",
      "address 10.213.0.2/24 gw 10.213.0.1 v4",
      "route 10.213.1.0/24 v4",
      "dns 0:10.213.0.1",
      "remote 198.18.0.1 v4",
      "layer 3",
      "mtu 1500",
      "session 198.18.0.1",
      "establish",
  };
  EXPECT_EQ(client.builderCalls(), expectedCalls);
  EXPECT_TRUE(client.tlsSetupCalled());

  // The server's auth script saw exactly the session name and the ticket.
  std::string auth = server->readFile("FIXTURE_AUTH_LOG");
  // The log holds the password only as a SHA-256 hex digest, so the ticket is compared through its
  // hash. The trailing newline keeps a longer value from matching as a prefix.
  EXPECT_NE(auth.find("ACCEPT user=" + server->env("FIXTURE_SESSION_NAME") +
                      " pass-sha256=" + sha256Hex(server->env("FIXTURE_TICKET")) + "\n"),
            std::string::npos)
      << auth;
  EXPECT_EQ(auth.find("REJECT"), std::string::npos) << auth;
  // The peer info the server logged (it shows spaces as underscores).
  std::string log = server->readFile("FIXTURE_SERVER_LOG");
  for (const char* line : {"IV_PROTO=142", "IV_CIPHERS=AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305",
                           "IV_GUI_VER=TeskVPN-iOS_development", "IV_HWADDR=teskvpn-ios"}) {
    EXPECT_NE(log.find(std::string("peer info: ") + line), std::string::npos) << line;
  }

  // The clock starts before stop() and ends when connect returned. It therefore covers both the
  // stop reaching the engine's thread and connect unwinding.
  auto stopAt = std::chrono::steady_clock::now();
  client.stop();
  Status st = client.join();
  auto took = client.connectReturnedAt() - stopAt;
  // The bound catches a stop left to a time-out, not a loaded machine.
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_FALSE(st.error) << st.message;
  std::vector<std::string> expectedEvents = {"RESOLVE",   "WAIT",      "CONNECTING",  "GET_CONFIG",
                                             "ASSIGN_IP", "CONNECTED", "DISCONNECTED"};
  EXPECT_EQ(client.eventNames(), expectedEvents);
  EXPECT_EQ(client.builderCalls().back(), "teardown true");
  // The server agreed to cc-exit, so the stop told it we leave.
  bool exitSeen = false;
  // The server writes the exit message on its own schedule, so its log is polled up to 30 times at
  // 100 ms, about 3 s, before giving up.
  for (int i = 0; i < 30 && !exitSeen; ++i) {
    exitSeen = server->readFile("FIXTURE_SERVER_LOG").find("exit message received by peer") !=
               std::string::npos;
    if (!exitSeen) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(exitSeen);
}

// Runs a client to its end and checks the common shape of a failed run: the
// failure event with its flags, no CONNECTED, exactly one DISCONNECTED last.
void expectFailure(RecordingClient& client, const std::string& event, bool fatal,
                   std::chrono::seconds bound = 25s) {
  // The bound applies only to the wait for DISCONNECTED. join then yields connect's status, which
  // must carry an error. Counting every flagged event makes the named failure the only error event
  // of the run.
  ASSERT_TRUE(client.waitForEvent("DISCONNECTED", bound)) << joined(client.eventNames());
  Status st = client.join();
  EXPECT_TRUE(st.error);
  auto events = client.events();
  auto it = std::find_if(events.begin(), events.end(),
                         [&](const auto& r) { return r.event.name == event; });
  ASSERT_NE(it, events.end()) << joined(client.eventNames());
  EXPECT_TRUE(it->event.error);
  EXPECT_EQ(it->event.fatal, fatal);
  EXPECT_EQ(client.count("CONNECTED"), 0);
  EXPECT_EQ(client.count("DISCONNECTED"), 1);
  EXPECT_EQ(client.eventNames().back(), "DISCONNECTED");
  int errors = 0;
  for (const auto& r : events) errors += r.event.error;
  EXPECT_EQ(errors, 1) << joined(client.eventNames());
}

// The server shares the session of whoever brought it up, so the scheduler groups it with the
// client under test: in a session of its own, busy cores left its authentication script without
// the CPU for tens of seconds, longer than a client's connect time-out. It is kept out of the
// caller's process group, away from a terminal's Ctrl-C.
TEST(EngineAgainstServer, ServerRunsInItsCallersSessionOutsideItsProcessGroup) {
  FIXTURE_OR_SKIP(server);
  // The fixture passes the pid as text. getsid(0) and getpgid(0) give the test process's own
  // session and group for the comparison.
  const pid_t pid = std::stoi(server->env("FIXTURE_SERVER_PID"));
  EXPECT_EQ(::getsid(pid), ::getsid(0));
  EXPECT_NE(::getpgid(pid), ::getpgid(0));
}

TEST(EngineAgainstServer, WrongTicketEndsInAuthFailed) {
  FIXTURE_OR_SKIP(server);
  // Well-formed, with its matching session name, but never issued.
  std::string ticket(43, 'A');
  RecordingClient client;
  prepare(client, server->profile(), sessionNameFor(ticket), ticket);
  client.startConnect(server->env("FIXTURE_CLIENT_NETNS"));
  expectFailure(client, "AUTH_FAILED", true);
  EXPECT_NE(server->readFile("FIXTURE_AUTH_LOG").find("REJECT unknown-ticket"), std::string::npos);
}

// fixtureOptions change how the server's certificate is made. foreignCa switches to a profile that
// trusts a different CA. A non-empty verifyName rewrites the profile's verify-x509-name line.
struct CertCase {
  const char* name;
  std::vector<std::string> fixtureOptions;
  bool foreignCa;
  std::string verifyName;  // empty: the server's name
};

// Parameterised test names show the case's name, not its bytes.
void PrintTo(const CertCase& c, std::ostream* os) {
  *os << c.name;
}

// Carries no state of its own; each case comes from GetParam.
class CertificateRejected : public ::testing::TestWithParam<CertCase> {};

TEST_P(CertificateRejected, EndsInCertVerifyFail) {
  const CertCase& c = GetParam();
  std::string skip;
  auto server = upOrSkip(c.fixtureOptions, skip);
  if (!skip.empty()) TESK_PREREQUISITE_MISSING() << skip;
  ASSERT_TRUE(server);
  std::string profile =
      c.foreignCa ? server->readFile("FIXTURE_FOREIGN_CA_PROFILE_FILE") : server->profile();
  if (!c.verifyName.empty()) {
    std::string from = "verify-x509-name " + server->env("FIXTURE_TLS_SERVER_NAME") + " name";
    // The profile must contain this exact line. If find returned npos, replace would throw
    // std::out_of_range and fail the test.
    profile.replace(profile.find(from), from.size(), "verify-x509-name " + c.verifyName + " name");
  }
  RecordingClient client;
  prepare(client, profile, server->env("FIXTURE_SESSION_NAME"), server->env("FIXTURE_TICKET"));
  client.startConnect(server->env("FIXTURE_CLIENT_NETNS"));
  expectFailure(client, "CERT_VERIFY_FAIL", true);
  EXPECT_EQ(client.stat("CERT_VERIFY_FAIL"), 1);
  // A verify failure may come before the builder is touched at all, or leave only its teardown
  // call.
  EXPECT_TRUE(client.builderCalls().empty() ||
              client.builderCalls() == std::vector<std::string>{"teardown true"});
  // The server never saw credentials.
  EXPECT_EQ(server->readFile("FIXTURE_AUTH_LOG"), "");
}

// The lambda names each instance after its case. gtest requires those names to be valid
// identifiers and unique.
INSTANTIATE_TEST_SUITE_P(
    EngineAgainstServer, CertificateRejected,
    ::testing::Values(
        CertCase{"WrongName", {}, false, "other.test"},
        // The SAN carries the expected name, so only the engine's own CN check refuses.
        CertCase{"CommonNameDiffersFromSan", {"--cert-cn", "impostor.test"}, false, ""},
        CertCase{"NoServerAuthUsage", {"--eku", "clientAuth"}, false, ""},
        CertCase{"AnotherCa", {}, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// With net30 pushed, the engine reports the address to the builder and then refuses the setup. The
// failure is fatal and counted exactly once.
TEST(EngineAgainstServer, PushedNet30IsRefused) {
  FIXTURE_OR_SKIP(server, "--topology", "net30");
  RecordingClient client;
  prepare(client, server->profile(), server->env("FIXTURE_SESSION_NAME"),
          server->env("FIXTURE_TICKET"));
  client.startConnect(server->env("FIXTURE_CLIENT_NETNS"));
  expectFailure(client, "TUN_SETUP_FAILED", true);
  EXPECT_EQ(client.stat("TUN_SETUP_FAILED"), 1);
  auto calls = client.builderCalls();
  ASSERT_GE(calls.size(), 2u);
  // calls[0] is "new", so the address call is second. It carries the /30 peer address and the
  // net30 marker.
  EXPECT_EQ(calls[1], "address 10.213.0.6/30 gw 10.213.0.5 v4 net30");
}

// The connect time-out is set to 2 s and the peer never answers, so the time-out fires. The result
// must land in [2 s, 2.5 s). With a 100 ms tick over about 2 s, roughly 20 ticks are expected, and
// 15 to 25 leaves slack.
TEST(EngineAgainstServer, SilentServerEndsInConnectionTimeoutAtTheConfiguredTime) {
  FIXTURE_OR_SKIP(server);
  LoopbackPeer peer(LoopbackPeer::Mode::Silent);
  RecordingClient client;
  prepare(client, profileForLoopback(server->profile(), peer.port()),
          server->env("FIXTURE_SESSION_NAME"), server->env("FIXTURE_TICKET"), 2);
  auto start = std::chrono::steady_clock::now();
  // No namespace is given, because the loopback peer listens in the test's own namespace.
  client.startConnect();
  expectFailure(client, "CONNECTION_TIMEOUT", true, 10s);
  auto took = client.connectReturnedAt() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(client.stat("CONNECTION_TIMEOUT"), 1);
  EXPECT_GE(client.ticks.load(), 15);  // clock_tick every 100 ms throughout
  EXPECT_LE(client.ticks.load(), 25);
  EXPECT_GE(peer.clientPackets(), 1);  // the hard reset went out (and was resent)
}

TEST(EngineAgainstServer, DroppedTcpConnectionEndsInTransportError) {
  FIXTURE_OR_SKIP(server);
  // The peer closes after the client's first packet. Depending on how the close is seen, the
  // engine counts an EOF or a receive error, and the transport error is not fatal.
  LoopbackPeer peer(LoopbackPeer::Mode::CloseAfterFirst);
  RecordingClient client;
  prepare(client, profileForLoopback(server->profile(), peer.port()),
          server->env("FIXTURE_SESSION_NAME"), server->env("FIXTURE_TICKET"));
  client.startConnect();
  expectFailure(client, "TRANSPORT_ERROR", false, 10s);
  EXPECT_GE(client.stat("NETWORK_EOF_ERROR") + client.stat("NETWORK_RECV_ERROR"), 1);
}

TEST(EngineAgainstServer, BadFrameLengthCountsTcpSizeErrorAndEndsTheSession) {
  FIXTURE_OR_SKIP(server);
  LoopbackPeer peer(LoopbackPeer::Mode::BadLength);
  RecordingClient client;
  prepare(client, profileForLoopback(server->profile(), peer.port()),
          server->env("FIXTURE_SESSION_NAME"), server->env("FIXTURE_TICKET"));
  client.startConnect();
  expectFailure(client, "TRANSPORT_ERROR", false, 10s);
  // The peer sends a malformed TCP frame length, so the size error is counted once and ends the
  // session.
  EXPECT_EQ(client.stat("TCP_SIZE_ERROR"), 1);
}

TEST(EngineAgainstServer, RefusedTcpConnectEndsInTransportError) {
  FIXTURE_OR_SKIP(server);
  // The port comes from a peer destroyed at the end of the block, so the client's connect is
  // expected to be refused.
  int port;
  {
    LoopbackPeer closed(LoopbackPeer::Mode::Silent);
    port = closed.port();
  }  // nothing listens there any more
  RecordingClient client;
  prepare(client, profileForLoopback(server->profile(), port), server->env("FIXTURE_SESSION_NAME"),
          server->env("FIXTURE_TICKET"));
  client.startConnect();
  expectFailure(client, "TRANSPORT_ERROR", false, 10s);
  EXPECT_EQ(client.stat("TCP_CONNECT_ERROR"), 1);
}

TEST(EngineAgainstServer, StopDuringTlsHandshakeEndsPromptly) {
  FIXTURE_OR_SKIP(server);
  // The relay lets the server's reset through and then holds back its TLS
  // replies, so the client sits in the handshake.
  LoopbackPeer::Options o;
  o.mode = LoopbackPeer::Mode::Relay;
  o.netns = server->env("FIXTURE_CLIENT_NETNS");
  o.host = server->env("FIXTURE_HOST");
  o.port = std::stoi(server->env("FIXTURE_PORT"));
  // Only the server's first packet, its reset, passes the relay. The client then waits for TLS
  // replies that never come.
  o.serverPacketsToPass = 1;
  LoopbackPeer peer(o);
  RecordingClient client;
  prepare(client, profileForLoopback(server->profile(), peer.port()),
          server->env("FIXTURE_SESSION_NAME"), server->env("FIXTURE_TICKET"));
  client.startConnect();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Two client packets mean the hard reset and at least one handshake packet have gone out. The 10
  // s deadline only prevents an endless spin, and the ASSERT after the loop catches a timeout.
  while (!(client.tlsSetupCalled() && peer.clientPackets() >= 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(client.tlsSetupCalled());
  // The pause lets the engine settle into waiting inside the handshake before the stop arrives.
  std::this_thread::sleep_for(200ms);
  std::thread stopper([&] { client.stop(); });
  auto stopAt = std::chrono::steady_clock::now();
  stopper.join();
  Status st = client.join();
  auto took = client.connectReturnedAt() - stopAt;
  // The bound catches a stop left to a time-out, not a loaded machine.
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_FALSE(st.error) << st.message;
  EXPECT_EQ(client.count("DISCONNECTED"), 1);
  EXPECT_EQ(client.count("CONNECTED"), 0);
  // No GET_CONFIG or later events appear, because the handshake never completed.
  std::vector<std::string> expected = {"RESOLVE", "WAIT", "CONNECTING", "DISCONNECTED"};
  EXPECT_EQ(client.eventNames(), expected);
}

class FailingTlsSetupClient : public RecordingClient {
 public:
  // Returning an mbedtls error from the setup hook must show up as a single fatal SSL_ERROR
  // instead of a hang or a retry.
  int tls_ssl_setup(mbedtls_ssl_context*, const mbedtls_ssl_config*) override {
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  }
};

TEST(EngineAgainstServer, RefusingTlsSetupHookEndsAsTlsFailure) {
  FIXTURE_OR_SKIP(server);
  FailingTlsSetupClient client;
  prepare(client, server->profile(), server->env("FIXTURE_SESSION_NAME"),
          server->env("FIXTURE_TICKET"));
  client.startConnect(server->env("FIXTURE_CLIENT_NETNS"));
  expectFailure(client, "SSL_ERROR", true);
  EXPECT_EQ(client.stat("SSL_ERROR"), 1);
}

class StopInsideCallbackClient : public RecordingClient {
 public:
  void event(const Event& e) override {
    RecordingClient::event(e);
    // stop() runs from within the engine's own event callback. The test requires this to end the
    // session without deadlock, with exactly one CONNECTED and one DISCONNECTED.
    if (e.name == "CONNECTED") stop();
  }
};

TEST(EngineAgainstServer, StopFromInsideTheConnectedEventEndsTheSession) {
  FIXTURE_OR_SKIP(server);
  StopInsideCallbackClient client;
  prepare(client, server->profile(), server->env("FIXTURE_SESSION_NAME"),
          server->env("FIXTURE_TICKET"));
  client.startConnect(server->env("FIXTURE_CLIENT_NETNS"));
  ASSERT_TRUE(client.waitForEvent("DISCONNECTED", 20s)) << joined(client.eventNames());
  Status st = client.join();
  EXPECT_FALSE(st.error) << st.message;
  EXPECT_EQ(client.count("CONNECTED"), 1);
  EXPECT_EQ(client.count("DISCONNECTED"), 1);
}

TEST(EngineAgainstServer, StopBeforeConnectReturnsAtOnce) {
  FIXTURE_OR_SKIP(server);
  RecordingClient client;
  prepare(client, server->profile(), server->env("FIXTURE_SESSION_NAME"),
          server->env("FIXTURE_TICKET"));
  // A stop before connect is remembered, so connect returns within 100 ms without error and
  // reports only DISCONNECTED.
  client.stop();
  client.stop();  // idempotent
  auto start = std::chrono::steady_clock::now();
  Status st = client.connect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(st.error);
  std::vector<std::string> expected = {"DISCONNECTED"};
  EXPECT_EQ(client.eventNames(), expected);
  // A second connect on the same client is refused with an error.
  EXPECT_TRUE(client.connect().error);  // once per client
}

}  // namespace
}  // namespace ovpn::testing
