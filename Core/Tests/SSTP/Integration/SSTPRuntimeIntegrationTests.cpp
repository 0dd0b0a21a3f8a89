/*
 * Drives an SSTPRuntime end to end against an in-process SSTPTestServer over loopback TLS, pumping
 * one asio io_context from the test thread until a condition holds. The fixture builds a control
 * session and runtime for each run. It records every state change, and every settings apply and
 * clear through RecordingSystem. It answers the credential request with a fixed account and notes
 * whether the server had already sent its challenge at that moment. Tests check the server's event
 * order, the settings handed over, an ICMP round trip, the termination code of scripted server
 * behaviours, and set-up limits driven by a VirtualClock, while TearDown scans every captured log
 * line for the password.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TeskCore/sstp/SSTPControlSession.hpp"
#include "TeskCore/sstp/SSTPNetworkSettings.hpp"
#include "TeskCore/sstp/SSTPRuntime.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/SSTPTestServer.hpp"
#include "Testing/SocketPairOVPacketFlow.hpp"
#include "Testing/VirtualClock.hpp"
#include "Testing/VirtualTimeHarness.hpp"

namespace tesk {
namespace {

using testing::SSTPTestServer;
using State = SSTPRuntime::State;

// Applies nothing: records the settings the product would hand to the tunnel service.
class RecordingSystem final : public SSTPRuntimeSystem {
 public:
  // The negotiated IPCP configuration, server address and MTU are turned into a settings value by
  // SSTPNetworkSettings::make, so tests compare against an AppleTunnelSettings; the parallel log
  // keeps the order of apply and clear calls.
  Async<void> apply(const SSTPIPCP::Configuration& configuration, const std::string& server,
                    int mtu) override {
    settings.push_back(SSTPNetworkSettings::make(configuration, server, mtu));
    log.push_back("apply");
    co_return;
  }
  Async<void> clear() override {
    log.push_back("clear");
    co_return;
  }
  std::vector<AppleTunnelSettings> settings;
  std::vector<std::string> log;
};

// An ICMP echo request of 32 bytes from `source` to `destination`, and the reply to it.
sstp::Bytes icmp(std::array<std::uint8_t, 4> source, std::array<std::uint8_t, 4> destination,
                 std::uint8_t type) {
  // Twenty bytes of IPv4 header, eight of ICMP header and four of payload; every byte not set
  // below stays zero, including both checksum fields, which the checksum sums rely on.
  sstp::Bytes p(32, 0);
  // Per the IPv4 header layout: version 4 with a five-word header, then total length 32 at byte 3,
  // TTL 64 at byte 8 and protocol 1 (ICMP) at byte 9.
  p[0] = 0x45;
  p[3] = 32;
  p[8] = 64;
  p[9] = 1;
  std::copy(source.begin(), source.end(), p.begin() + 12);
  std::copy(destination.begin(), destination.end(), p.begin() + 16);
  // ICMP type from the caller (8 for the request, 0 for the reply in the test), then a fixed
  // identifier at bytes 24–25 and payload bytes 28..31 holding their own offsets.
  p[20] = type;
  p[24] = 0x12;
  p[25] = 0x34;
  for (int i = 28; i < 32; ++i) p[i] = static_cast<std::uint8_t>(i);
  // Internet checksum: sums big-endian 16-bit words over [from, to), folds carries into the low 16
  // bits, and stores the complement big-endian at `at`; e.g. a sum of 0x1A001 folds to 0xA002 and
  // is stored as 0x5F, 0xFD.
  auto checksum = [&](std::size_t from, std::size_t to, std::size_t at) {
    std::uint32_t sum = 0;
    for (std::size_t i = from; i < to; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    p[at] = static_cast<std::uint8_t>(~sum >> 8);
    p[at + 1] = static_cast<std::uint8_t>(~sum);
  };
  // The ICMP range 20..31 excludes the header checksum at 10 and the header range 0..19 excludes
  // the ICMP checksum at 22, so each field is still zero while its own range is summed.
  checksum(20, 32, 22);
  checksum(0, 20, 10);
  return p;
}

// Single-threaded fixture: nothing progresses unless pumpUntil runs io, and system and flow are
// handed to each runtime when it is made.
class SSTPRuntimeIntegrationTest : public ::testing::Test {
 protected:
  // A runtime over a real session to the server on 127.0.0.1 (host "127.0.0.1": the certificate
  // carries the address). The settings use a documentation address as the server's, as the
  // tunnel rules refuse a loopback one.
  std::shared_ptr<SSTPRuntime> runtimeFor(std::uint16_t port, const std::string& trustPEM,
                                          Clock& clock) {
    // Both executor arguments are the fixture's io_context, so the session and runtime only run
    // while the test pumps it.
    auto session =
        SSTPControlSession::make(io.get_executor(), io.get_executor(), "127.0.0.1", port,
                                 std::nullopt, clock, SSTPTLSTransport::Options{trustPEM});
    auto runtime = SSTPRuntime::make(io.get_executor(), session, system, "192.0.2.1", flow);
    // Records every transition, so a test can compare the whole sequence and not just the final
    // state.
    runtime->onStateChange = [this](State s) { states.push_back(s); };
    return runtime;
  }

  TaskHandle<void> start(const std::shared_ptr<SSTPRuntime>& runtime,
                         const SSTPTestServer* server = nullptr) {
    // The credential callback counts its calls and samples, at that moment, whether the server has
    // logged "challenge"; without a server pointer the flag stays false.
    return spawn(io.get_executor(), runtime->start([this, server]() -> Async<SSTPPPCredentials> {
      ++credentialRequests;
      challengeSeenWhenAsked = server && server->saw("challenge");
      co_return SSTPPPCredentials("CORP\\alice", "s3cret-Pässwort");
    }));
  }

  void pumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    // Fails the wait after `limit`, 15 seconds unless the caller passes another.
    testing::runIOUntil(io, done, limit);
  }

  // Runs a start to its end, lets a connected tunnel end by itself, and returns the code.
  int codeOf(SSTPTestServer::Options options, std::optional<std::string> trust = std::nullopt,
             std::vector<std::string>* serverEvents = nullptr) {
    SSTPTestServer server(options);
    // Trust defaults to the server's own CA; passing a different CA makes verification fail.
    auto runtime = runtimeFor(server.port(), trust.value_or(server.caPEM()), SystemClock::shared());
    auto task = start(runtime, &server);
    // Two waits: first for the runtime to reach stopped, then for the start task itself to finish.
    pumpUntil([&] { return runtime->state() == State::stopped; });
    pumpUntil([&] { return task.done(); });
    // The server's view is complete once it saw the connection end.
    if (server.saw("http")) pumpUntil([&] { return server.saw("closed"); });
    if (serverEvents) *serverEvents = server.events();
    // The code the runtime recorded when it stopped; CodesOfRealRuns maps each server behaviour to
    // one.
    return runtime->terminationCode();
  }

  // Every log line of the run; none may carry the password or a key.
  std::vector<std::string> logLines;
  std::mutex logMutex;
  // The sink callback and TearDown both touch logLines, so both take logMutex.
  LogCaptureSink logCapture{[this](const LogLine& line) {
    std::lock_guard lock(logMutex);
    logLines.push_back(line.message);
  }};

  void TearDown() override {
    std::lock_guard lock(logMutex);
    // Streaming the line into the failure shows which message leaked the password.
    for (const auto& line : logLines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }

  asio::io_context io;
  std::shared_ptr<testing::SocketPairOVPacketFlow> flow =
      std::make_shared<testing::SocketPairOVPacketFlow>();
  std::shared_ptr<RecordingSystem> system = std::make_shared<RecordingSystem>();
  std::vector<State> states;
  int credentialRequests = 0;
  bool challengeSeenWhenAsked = false;
};

TEST_F(SSTPRuntimeIntegrationTest, ConnectsCarriesTrafficAndStops) {
  SSTPTestServer::Options options;
  // The server's MRU of 1400 is what later shows up as the expected MTU of 1400.
  options.mru = 1400;
  SSTPTestServer server(options);
  auto runtime = runtimeFor(server.port(), server.caPEM(), SystemClock::shared());
  auto started = start(runtime, &server);
  // The start task finishes once the tunnel is up, so the state is expected to be connected here.
  pumpUntil([&] { return started.done(); });
  ASSERT_FALSE(started.error());
  EXPECT_EQ(runtime->state(), State::connected);

  // What the server saw, in order. The client's last IPCP answer may still be on its way to the
  // server's thread when the start returns.
  pumpUntil([&] { return server.saw("ipcp-configured"); });
  const auto events = server.events();
  // Index of the first matching event, or events.size() when absent; the ASSERT loop below makes
  // sure each one is present before the order checks.
  auto at = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  for (const char* e : {"http", "connect-request", "challenge", "nt-response:valid",
                        "binding:valid", "ipcp-configured"})
    ASSERT_TRUE(server.saw(e)) << e;
  EXPECT_LT(at("http"), at("connect-request"));
  EXPECT_LT(at("connect-request"), at("challenge"));
  EXPECT_LT(at("challenge"), at("nt-response:valid"));
  EXPECT_LT(at("nt-response:valid"), at("binding:valid"));
  EXPECT_LT(at("binding:valid"), at("ipcp-configured"));
  EXPECT_EQ(credentialRequests, 1);
  EXPECT_TRUE(challengeSeenWhenAsked);

  // The settings the tunnel service would apply.
  ASSERT_EQ(system->settings.size(), 1u);
  // The address passed in runtimeFor becomes the remote address; the IPv4 address and DNS servers
  // are the ones the test server hands out.
  AppleTunnelSettings expected;
  expected.tunnelRemoteAddress = "192.0.2.1";
  expected.mtu = 1400;
  expected.ipv4 = AppleTunnelSettings::IPv4Settings{{"10.0.0.2"},
                                                    {"255.255.255.255"},
                                                    {{"0.0.0.0", "0.0.0.0"}},
                                                    {{"192.0.2.1", "255.255.255.255"}}};
  expected.ipv6 = AppleTunnelSettings::IPv6Settings{{"fd00:a7c2:1::1"}, {128}, {{"::", 0}}, {}};
  expected.dns.servers = {"10.0.0.1", "10.0.0.3"};
  expected.dns.matchDomains = {""};
  EXPECT_EQ(system->settings.front(), expected);

  // An ICMP echo from the system comes back from the server, byte for byte as expected.
  const auto request = icmp({10, 0, 0, 2}, {10, 0, 0, 1}, 8);
  const auto reply = icmp({10, 0, 0, 1}, {10, 0, 0, 2}, 0);
  // inject plays the system sending a packet into the tunnel; receive polls for 1 ms on each pump
  // pass until the reply arrives.
  flow->inject(request);
  std::optional<std::vector<std::uint8_t>> back;
  pumpUntil([&] {
    if (!back) back = flow->receive(std::chrono::milliseconds(1));
    return back.has_value();
  });
  // Byte equality covers the swapped addresses, the type and both recomputed checksums.
  EXPECT_EQ(*back, reply);
  // The server's own echoes were answered.
  pumpUntil([&] { return server.saw("sstp-echo-response") && server.saw("lcp-echo-reply"); });

  // stop runs as its own task; afterwards the settings are cleared once after the single apply,
  // and the code is 201.
  auto stop = spawn(io.get_executor(), runtime->stop());
  pumpUntil([&] { return stop.done(); });
  EXPECT_EQ(runtime->state(), State::stopped);
  EXPECT_EQ(runtime->terminationCode(), 201);
  EXPECT_EQ(system->log, (std::vector<std::string>{"apply", "clear"}));
  EXPECT_EQ(states, (std::vector<State>{State::starting, State::connected, State::stopping,
                                        State::stopped}));
}

TEST_F(SSTPRuntimeIntegrationTest, CodesOfRealRuns) {
  using Act = SSTPTestServer::Act;
  // Each case starts from default Options, changes them through `set`, and names the termination
  // code it must produce.
  struct Case {
    const char* what;
    std::function<void(SSTPTestServer::Options&)> set;
    int code;
  };
  const Case cases[] = {
      {"TLS close",
       [](auto& o) {
         o.sendEchoes = false;  // nothing in flight when the server closes
         o.after = Act::tlsClose;
       },
       212},
      {"LCP Terminate", [](auto& o) { o.after = Act::lcpTerminate; }, 212},
      {"PAP offered and turned into MS-CHAPv2, then TLS close",
       [](auto& o) {
         o.authentication = SSTPTestServer::Authentication::pap;
         o.sendEchoes = false;
         o.after = Act::tlsClose;
       },
       212},
      {"TCP ends without close_notify: a truncated stream is a failed connection",
       [](auto& o) {
         o.sendEchoes = false;
         o.after = Act::tcpDrop;
       },
       242},
      // Call Disconnect and Call Abort carry a Status Info attribute, as real servers send them.
      {"Call Disconnect", [](auto& o) { o.after = Act::callDisconnect; }, 213},
      {"Call Abort while connected", [](auto& o) { o.after = Act::callAbort; }, 213},
      {"relayed binding, answered with Call Abort", [](auto& o) { o.relayCertificate = true; },
       213},
      {"wrong proof", [](auto& o) { o.success = SSTPTestServer::Success::wrongProof; }, 216},
      {"CHAP Failure", [](auto& o) { o.success = SSTPTestServer::Success::failure; }, 216},
      {"EAP", [](auto& o) { o.authentication = SSTPTestServer::Authentication::eap; }, 253},
      {"SHA-1 only", [](auto& o) { o.hashBitmask = 0x01; }, 253},
      {"broken PPP frame", [](auto& o) { o.after = Act::brokenPPPFrame; }, 211},
      {"bad SSTP header", [](auto& o) { o.after = Act::badSSTPHeader; }, 251},
      {"HTTP 403", [](auto& o) { o.reply = SSTPTestServer::Reply::forbidden; }, 261},
      {"oversized HTTP headers", [](auto& o) { o.reply = SSTPTestServer::Reply::oversizedHeaders; },
       262},
      {"LCP renegotiation", [](auto& o) { o.after = Act::lcpConfigureRequest; }, 301},
      {"IPCP request", [](auto& o) { o.after = Act::ipcpConfigureRequest; }, 401},
      {"CCP request", [](auto& o) { o.after = Act::ccpConfigureRequest; }, 501},
      {"IPv6CP request", [](auto& o) { o.after = Act::ipv6cpConfigureRequest; }, 601},
  };
  // SCOPED_TRACE tags any failure inside the loop with the case's description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SSTPTestServer::Options options;
    c.set(options);
    // A fresh RecordingSystem per case, set before codeOf builds the runtime, so settings from
    // earlier cases do not accumulate.
    system = std::make_shared<RecordingSystem>();
    std::vector<std::string> events;
    EXPECT_EQ(codeOf(options, std::nullopt, &events), c.code);
    // For LCP Terminate the server must also have logged that it received the acknowledgement.
    if (options.after == Act::lcpTerminate) {  // acknowledged on the wire
      EXPECT_NE(std::find(events.begin(), events.end(), "terminate-ack"), events.end());
    }
  }
}

// The server offers a single DNS server; the run must still reach IPCP configured, and the
// settings carry just that one.
TEST_F(SSTPRuntimeIntegrationTest, AServerWithOneDNSServerRejectsTheSecondary) {
  SSTPTestServer::Options options;
  options.dns = {"10.0.0.1"};
  options.sendEchoes = false;
  options.after = SSTPTestServer::Act::tlsClose;
  std::vector<std::string> events;
  EXPECT_EQ(codeOf(options, std::nullopt, &events), 212);
  EXPECT_NE(std::find(events.begin(), events.end(), "ipcp-configured"), events.end());
  ASSERT_EQ(system->settings.size(), 1u);
  EXPECT_EQ(system->settings.front().dns.servers, (std::vector<std::string>{"10.0.0.1"}));
}

TEST_F(SSTPRuntimeIntegrationTest, ConnectionFailuresAre242) {
  // Untrusted CA.
  SSTPTestServer::Options options;
  // A fresh CA for the same name, not the one that signed the server's certificate, so
  // verification fails.
  const auto otherCA = testing::TestCertificates::make({"127.0.0.1"}).caPEM;
  EXPECT_EQ(codeOf(options, otherCA), 242);
  // Closed port.
  std::uint16_t closedPort = 0;
  {
    // Once this block ends the listener is gone, so a connection to its port is refused.
    testing::SSTPTestTLSServer gone({}, nullptr);
    closedPort = gone.port();
  }
  auto runtime = runtimeFor(closedPort, otherCA, SystemClock::shared());
  // No server pointer here, since nothing answers on the port.
  auto task = start(runtime);
  pumpUntil([&] { return task.done(); });
  EXPECT_EQ(runtime->terminationCode(), 242);
}

TEST_F(SSTPRuntimeIntegrationTest, SilenceEndsOnVirtualTime) {
  VirtualClock clock;
  {
    // The server takes the request and says nothing: the 60-second set-up limit.
    SSTPTestServer::Options options;
    options.silentAfterRequest = true;
    SSTPTestServer server(options);
    auto runtime = runtimeFor(server.port(), server.caPEM(), clock);
    auto task = start(runtime, &server);
    pumpUntil([&] { return server.saw("http"); });
    // 61 seconds passes the 60-second set-up limit, which ends the run with 215.
    clock.advance(61);
    pumpUntil([&] { return task.done(); });
    EXPECT_EQ(runtime->terminationCode(), 215);
  }
  {
    // A TCP peer that never starts TLS: the 20-second handshake limit.
    testing::SSTPTestTLSServer silent({}, nullptr);
    auto runtime =
        runtimeFor(silent.port(), testing::TestCertificates::make({"127.0.0.1"}).caPEM, clock);
    auto task = start(runtime);
    pumpUntil([&] { return silent.established() == 1; });
    // Waits until at least two sleeps are pending, so the advance comes after the timers it must
    // fire have been set.
    pumpUntil([&] { return clock.pendingSleeps() >= 2; });
    // 21 seconds passes the 20-second handshake limit, which ends the run with 243.
    clock.advance(21);
    pumpUntil([&] { return task.done(); });
    EXPECT_EQ(runtime->terminationCode(), 243);
  }
}

}  // namespace
}  // namespace tesk
