// The engine under pressure against Debian's OpenVPN 2.6 server: a server
// that stops reading, and pushed values the link cannot carry.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <thread>

#include "Testing/IcmpProbe.hpp"
#include "Testing/LoopbackPeer.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/Patience.hpp"
#include "Testing/RecordingClient.hpp"
#include "Testing/ServerFixture.hpp"
#include "ovpn/DataChannel.hpp"
#include "ovpn/TunPacketCodec.hpp"
#include "ovpn/TunSetup.hpp"

namespace ovpn::testing {
namespace {

using namespace std::chrono_literals;

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    long value = 0;
    if (key == "VmRSS:" && in >> value) return value;
    std::getline(in, key);
  }
  return 0;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}

struct Session {
  std::unique_ptr<ServerFixture> server;
  std::unique_ptr<LoopbackPeer> relay;
  std::unique_ptr<RecordingClient> client;
};

// Brings up a server and connects a client, through a relay on loopback when asked.
void connect(Session& s, const std::vector<std::string>& options, bool viaRelay,
             std::uint32_t firstDataPacketId = 1) {
  std::string error;
  s.server = ServerFixture::up(options, error);
  ASSERT_TRUE(s.server) << error;
  std::string profile = s.server->profile();
  if (viaRelay) {
    LoopbackPeer::Options o;
    o.mode = LoopbackPeer::Mode::Relay;
    o.netns = s.server->env("FIXTURE_CLIENT_NETNS");
    o.host = s.server->env("FIXTURE_HOST");
    o.port = std::stoi(s.server->env("FIXTURE_PORT"));
    o.serverPacketsToPass = 1 << 30;
    o.recordPackets = false;
    s.relay = std::make_unique<LoopbackPeer>(o);
    profile = profileForLoopback(profile, s.relay->port());
  }
  s.client = std::make_unique<RecordingClient>();
  s.client->startDataPacketIdsAt(firstDataPacketId);
  Config config;
  config.content = profile;
  ASSERT_FALSE(s.client->eval_config(config).error);
  ASSERT_FALSE(
      s.client
          ->provide_creds({s.server->env("FIXTURE_SESSION_NAME"), s.server->env("FIXTURE_TICKET")})
          .error);
  s.client->startConnect(viaRelay ? std::string() : s.server->env("FIXTURE_CLIENT_NETNS"));
  ASSERT_TRUE(s.client->waitForEvent("CONNECTED", kPatience)) << joined(s.client->eventNames());
}

TEST(EngineUnderPressure, AServerThatStopsReadingBoundsTheClientWhichRecoversAfterwards) {
  if (auto why = ServerFixture::unavailableReason()) TESK_PREREQUISITE_MISSING() << *why;
  Session s;
  // The server renegotiates 10 s into the session, while it is not reading.
  ASSERT_NO_FATAL_FAILURE(connect(s, {"--reneg-sec", "10"}, true));
  const int tun = s.client->tunPeer();
  ASSERT_TRUE(pingThroughTunnel(tun, "10.213.0.2", "10.213.1.1", 0x51, 1, 5s));

  // Offer 1400-byte packets as fast as the tunnel descriptor takes them, for
  // 12 s, while the server side reads nothing.
  s.relay->holdClient(true);
  const long rssBefore = residentKiB();
  long rssPeak = rssBefore;
  auto datagram =
      TunPacketCodec::encode(icmpEchoRequest("10.213.0.2", "10.213.1.1", 0x52, 1, 1372));
  long offered = 0, refused = 0;
  const auto floodEnd = std::chrono::steady_clock::now() + 12s;
  while (std::chrono::steady_clock::now() < floodEnd) {
    ++offered;
    if (::send(tun, datagram->data(), datagram->size(), MSG_DONTWAIT) < 0) {
      ++refused;
      std::this_thread::sleep_for(1ms);
    }
    if (offered % 1000 == 0) rssPeak = std::max(rssPeak, residentKiB());
  }
  rssPeak = std::max(rssPeak, residentKiB());
  // The engine stopped reading the descriptor: the sender's writes were refused.
  EXPECT_GT(refused, offered / 2);
  EXPECT_LT(s.client->stat("TUN_PACKETS_IN"), offered - refused);
  // Bounded: a few megabytes of queue, not the offered gigabyte. (Under the
  // address sanitizer freed memory is kept aside for a while, which adds to this.)
  EXPECT_LT(rssPeak - rssBefore, 30 * 1024) << "KiB";
  std::cout << "offered " << offered << ", refused " << refused << ", taken "
            << s.client->stat("TUN_PACKETS_IN") << ", resident growth " << (rssPeak - rssBefore)
            << " KiB\n";
  EXPECT_EQ(s.relay->clientDataKeyIds() & ~1u, 0u);  // no new key could be agreed yet

  // Reading again: the backlog drains, the renegotiation completes within the
  // hand window and traffic flows on the new key.
  s.relay->holdClient(false);
  bool answered = false;
  for (std::uint16_t seq = 2; seq < 60 && !answered; ++seq) {
    // The descriptor refuses the probe until the engine has taken the backlog.
    answered = pingThroughTunnel(tun, "10.213.0.2", "10.213.1.1", 0x53, seq, 1s);
    if (!answered) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(answered);
  const auto renegDeadline = std::chrono::steady_clock::now() + 50s;
  while ((s.relay->clientDataKeyIds() & 2u) == 0 &&
         std::chrono::steady_clock::now() < renegDeadline) {
    pingThroughTunnel(tun, "10.213.0.2", "10.213.1.1", 0x54, 1, 500ms);
  }
  EXPECT_NE(s.relay->clientDataKeyIds() & 2u, 0u) << "no data on the renegotiated key";
  EXPECT_TRUE(pingThroughTunnel(tun, "10.213.0.2", "10.213.1.1", 0x55, 1, 5s));
  EXPECT_EQ(s.client->count("RECONNECTING"), 0) << joined(s.client->eventNames());
  EXPECT_EQ(s.client->stat("HANDSHAKE_TIMEOUT"), 0);
  s.client->stop();
  EXPECT_FALSE(s.client->join().error);
}

TEST(EngineUnderPressure, DataPacketIdsNearTheirEndRenewTheKeyWithoutLosingTraffic) {
  if (auto why = ServerFixture::unavailableReason()) TESK_PREREQUISITE_MISSING() << *why;
  Session s;
  ASSERT_NO_FATAL_FAILURE(connect(s, {}, true, DataChannel::kRenewAt - 40));
  // Traffic goes on until the relay carries data on the renewed key: on a machine whose CPUs
  // others keep busy the renewal's handshake waits for its grace and then for its share of a CPU,
  // seconds, so its bound is the patience (the server's own window is a minute). A few pings more
  // cross on the new key. An answer never comes for a lost ping; a late one still counts.
  int lost = 0;
  std::uint16_t seq = 1;
  const auto ping = [&] {
    if (!pingThroughTunnel(s.client->tunPeer(), "10.213.0.2", "10.213.1.1", 0x71, seq++, 10s)) {
      ++lost;
    }
    std::this_thread::sleep_for(100ms);
  };
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while ((s.relay->clientDataKeyIds() & 2u) == 0 && std::chrono::steady_clock::now() < end) ping();
  EXPECT_NE(s.relay->clientDataKeyIds() & 2u, 0u) << "no data on a renewed key";
  for (int i = 0; i < 5; ++i) ping();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(s.client->stat("ENCRYPT_REFUSED"), 0);
  EXPECT_EQ(s.client->stat("DECRYPT_ERROR"), 0);
  EXPECT_EQ(s.client->count("RECONNECTING"), 0);
  s.client->stop();
  EXPECT_FALSE(s.client->join().error);
}

TEST(EngineUnderPressure, APushedMtuAboveWhatTheLinkCarriesIsClamped) {
  if (auto why = ServerFixture::unavailableReason()) TESK_PREREQUISITE_MISSING() << *why;
  Session s;
  ASSERT_NO_FATAL_FAILURE(connect(s, {"--push", "tun-mtu 9000"}, false));
  auto calls = s.client->builderCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "mtu " + std::to_string(kMaxTunMtu)), calls.end())
      << joined(calls);
  // A full-size 1500-byte packet still crosses both ways.
  EXPECT_TRUE(
      pingThroughTunnel(s.client->tunPeer(), "10.213.0.2", "10.213.1.1", 0x61, 1, 5s, 1472));
  EXPECT_EQ(s.client->stat("OVERSIZE_DROP"), 0);
  s.client->stop();
  EXPECT_FALSE(s.client->join().error);
}

}  // namespace
}  // namespace ovpn::testing
