// How sessions end against Debian's OpenVPN 2.6 server, and what a tampered
// or replayed data packet does.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "Testing/IcmpProbe.hpp"
#include "Testing/LoopbackPeer.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/Patience.hpp"
#include "Testing/RecordingClient.hpp"
#include "Testing/ServerFixture.hpp"

namespace ovpn::testing {
namespace {

using namespace std::chrono_literals;

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}

class SessionEnd : public ::testing::Test {
 protected:
  // Brings up a server; the client connects from the client namespace, or
  // through `peer` on loopback when given.
  void start(const std::vector<std::string>& options, bool viaRelay = false,
             std::chrono::milliseconds serverControlDelay = {}) {
    if (auto why = ServerFixture::unavailableReason()) TESK_PREREQUISITE_MISSING() << *why;
    std::string error;
    server = ServerFixture::up(options, error);
    ASSERT_TRUE(server) << error;
    std::string profile = server->profile();
    if (viaRelay) {
      LoopbackPeer::Options o;
      o.mode = LoopbackPeer::Mode::Relay;
      o.netns = server->env("FIXTURE_CLIENT_NETNS");
      o.host = server->env("FIXTURE_HOST");
      o.port = std::stoi(server->env("FIXTURE_PORT"));
      o.serverPacketsToPass = 1 << 30;
      o.serverControlDelay = serverControlDelay;
      peer = std::make_unique<LoopbackPeer>(o);
      profile = profileForLoopback(profile, peer->port());
    }
    client = std::make_unique<RecordingClient>();
    Config config;
    config.content = profile;
    ASSERT_FALSE(client->eval_config(config).error);
    ASSERT_FALSE(
        client->provide_creds({server->env("FIXTURE_SESSION_NAME"), server->env("FIXTURE_TICKET")})
            .error);
    client->startConnect(viaRelay ? std::string() : server->env("FIXTURE_CLIENT_NETNS"));
    ASSERT_TRUE(client->waitForEvent("CONNECTED", kPatience)) << joined(client->eventNames());
  }

  void TearDown() override {
    if (stoppedServer) ::kill(stoppedServer, SIGCONT);
    if (client) {
      client->stop();
      client->join();
    }
  }

  // The client id the management interface knows our session by.
  std::string clientId() {
    std::istringstream in(server->management("status 2"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("CLIENT_LIST,", 0) != 0) continue;
      std::vector<std::string> cols;
      std::stringstream ss(line);
      std::string col;
      while (std::getline(ss, col, ',')) cols.push_back(col);
      if (cols.size() > 10) return cols[10];
    }
    return {};
  }

  std::unique_ptr<ServerFixture> server;
  std::unique_ptr<LoopbackPeer> peer;
  std::unique_ptr<RecordingClient> client;
  pid_t stoppedServer = 0;
};

TEST_F(SessionEnd, ServerHaltEndsAsClientHalt) {
  start({});
  std::string cid = clientId();
  ASSERT_FALSE(cid.empty());
  server->management("client-kill " + cid + " HALT");
  ASSERT_TRUE(client->waitForEvent("DISCONNECTED", 10s)) << joined(client->eventNames());
  EXPECT_TRUE(client->join().error);
  auto events = client->events();
  auto halt = std::find_if(events.begin(), events.end(),
                           [](const auto& r) { return r.event.name == "CLIENT_HALT"; });
  ASSERT_NE(halt, events.end()) << joined(client->eventNames());
  EXPECT_TRUE(halt->event.error);
  EXPECT_TRUE(halt->event.fatal);
  EXPECT_EQ(client->count("DISCONNECTED"), 1);
}

TEST_F(SessionEnd, ServerRestartEndsAsClientRestart) {
  start({});
  std::string cid = clientId();
  ASSERT_FALSE(cid.empty());
  server->management("client-kill " + cid + " RESTART");
  ASSERT_TRUE(client->waitForEvent("DISCONNECTED", 10s)) << joined(client->eventNames());
  EXPECT_EQ(client->count("CLIENT_RESTART"), 1) << joined(client->eventNames());
  EXPECT_EQ(client->count("RECONNECTING"), 0);
}

TEST_F(SessionEnd, KilledServerEndsAsTransportLoss) {
  start({});
  ::kill(std::stoi(server->env("FIXTURE_SERVER_PID")), SIGTERM);
  ASSERT_TRUE(client->waitForEvent("DISCONNECTED", 10s)) << joined(client->eventNames());
  EXPECT_TRUE(client->join().error);
  auto names = client->eventNames();
  ASSERT_GE(names.size(), 3u);
  std::vector<std::string> tail(names.end() - 3, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"CONNECTED", "RECONNECTING", "DISCONNECTED"}));
  EXPECT_FALSE(client->events()[client->events().size() - 2].event.error);
  EXPECT_EQ(client->stat("NETWORK_EOF_ERROR") + client->stat("NETWORK_RECV_ERROR"), 1);
}

TEST_F(SessionEnd, SilenceBeyondPingRestartEndsWithKeepaliveTimeout) {
  start({"--ping", "1", "--ping-restart", "3"});
  // Answer to pings first: the link is alive while the server runs.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(client->count("KEEPALIVE_TIMEOUT"), 0);
  stoppedServer = std::stoi(server->env("FIXTURE_SERVER_PID"));
  auto frozenAt = std::chrono::steady_clock::now();
  ::kill(stoppedServer, SIGSTOP);
  ASSERT_TRUE(client->waitForEvent("DISCONNECTED", 10s)) << joined(client->eventNames());
  EXPECT_TRUE(client->join().error);
  auto took = client->connectReturnedAt() - frozenAt;
  // ping-restart counts from the last packet received, which may have come up to a ping period
  // (and on a loaded machine somewhat more) before the freeze.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(client->count("KEEPALIVE_TIMEOUT"), 1) << joined(client->eventNames());
  EXPECT_EQ(client->stat("KEEPALIVE_TIMEOUT"), 1);
}

TEST_F(SessionEnd, PushedInactiveEndsAnIdleTunnelWithInactiveTimeout) {
  start({"--ping", "1", "--push", "inactive 3"});
  // Traffic keeps it alive; keepalive pings do not count as traffic.
  for (std::uint16_t seq = 1; seq <= 4; ++seq) {
    EXPECT_TRUE(pingThroughTunnel(client->tunPeer(), "10.213.0.2", "10.213.0.1", 0x44, seq, 3s));
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(client->count("INACTIVE_TIMEOUT"), 0);
  ASSERT_TRUE(client->waitForEvent("DISCONNECTED", 6s)) << joined(client->eventNames());
  EXPECT_EQ(client->count("INACTIVE_TIMEOUT"), 1) << joined(client->eventNames());
}

TEST_F(SessionEnd, TamperedAndReplayedDataPacketsAreDroppedAndCounted) {
  start({}, true);
  peer->tamperNextServerDataPacket();
  int answered = 0;
  for (std::uint16_t seq = 1; seq <= 5; ++seq) {
    answered += pingThroughTunnel(client->tunPeer(), "10.213.0.2", "10.213.0.1", 0x55, seq, 3s);
  }
  EXPECT_TRUE(peer->tampered());
  EXPECT_EQ(answered, 5);                       // the intact copy still arrives
  EXPECT_EQ(client->stat("DECRYPT_ERROR"), 2);  // the tampered one and the replay
  EXPECT_EQ(client->stat("REPLAY_ERROR"), 1);
  EXPECT_EQ(client->count("DISCONNECTED"), 0);
  EXPECT_EQ(client->count("CONNECTED"), 1);
}

// The server sends data (here its keepalive ping) under a key as soon as it holds the key's data
// keys, which can be before its PUSH_REPLY has reached us: on a busy machine the ping may leave
// first. The relay holds the server's control packets back so that its pings overtake them.
TEST_F(SessionEnd, DataUnderAKeyStillBeingSetUpIsDroppedWithoutAKeyStateError) {
  start({"--ping", "1"}, true, 2s);
  EXPECT_GT(peer->dataAheadOfControl(), 0) << "no data packet overtook the server's control";
  EXPECT_EQ(client->stat("KEY_STATE_ERROR"), 0);
  EXPECT_TRUE(pingThroughTunnel(client->tunPeer(), "10.213.0.2", "10.213.0.1", 0x66, 1, 5s));
  // A key id never agreed is still a key-state violation.
  peer->misKeyNextServerDataPacket();
  EXPECT_TRUE(pingThroughTunnel(client->tunPeer(), "10.213.0.2", "10.213.0.1", 0x66, 2, 5s));
  EXPECT_TRUE(peer->misKeyed());
  EXPECT_EQ(client->stat("KEY_STATE_ERROR"), 1);
  EXPECT_EQ(client->count("CONNECTED"), 1);
  EXPECT_EQ(client->count("DISCONNECTED"), 0);
}

TEST_F(SessionEnd, MalformedAndOversizedDatagramsFromTheHostAreCountedAndDropped) {
  start({});
  int fd = client->tunPeer();
  std::vector<Bytes> bad = {
      Bytes{0, 0, 0, 10, 0x45, 0, 0, 20},  // Linux's AF_INET6, not the wire's 30
      Bytes{0, 0, 0, 2},                   // no packet
      Bytes{0, 0, 0, 2, 0x60, 0, 0, 0},    // IPv6 packet marked as IPv4
  };
  Bytes huge(4 + 6000, 0x45);
  huge[0] = huge[1] = huge[2] = 0;
  huge[3] = 2;
  bad.push_back(huge);  // valid framing, but larger than the link carries
  for (const auto& d : bad) ASSERT_EQ(::send(fd, d.data(), d.size(), 0), ssize_t(d.size()));
  EXPECT_TRUE(pingThroughTunnel(fd, "10.213.0.2", "10.213.0.1", 0x33, 1, 5s));
  EXPECT_EQ(client->stat("TUN_FRAMING_ERROR"), 3);
  EXPECT_EQ(client->stat("OVERSIZE_DROP"), 1);
  EXPECT_EQ(client->count("DISCONNECTED"), 0);
}

}  // namespace
}  // namespace ovpn::testing
