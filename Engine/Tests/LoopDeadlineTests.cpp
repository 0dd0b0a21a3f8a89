// The deadlines a client's loop arms, checked on the loop itself: the client runs connect() against
// a server on loopback while the test holds the loop's clock and moves it by hand. After each move
// the test waits until the loop has run what became due, so a deadline is seen not to fire a
// millisecond before its time and to fire at it; one the loop did not arm shows at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Testing/CapturedExchange.hpp"
#include "Testing/FakeServerCredentials.hpp"
#include "Testing/FakeServerPeer.hpp"
#include "Testing/Patience.hpp"
#include "Testing/RecordingClient.hpp"
#include "ovpn/DataChannel.hpp"
#include "ovpn/LoopClock.hpp"
#include "ovpn/ReliableLayer.hpp"
#include "ovpn/Session.hpp"

namespace ovpn {
namespace {

using namespace std::chrono_literals;
using testing::FakeServerPeer;
using testing::kPatience;

constexpr const char* kPushReply =
    "PUSH_REPLY,topology subnet,ifconfig 10.9.0.2 255.255.255.0,route-gateway 10.9.0.1,"
    "cipher AES-256-GCM,protocol-flags tls-ekm";

std::string profileFor(int port) {
  return "client\ndev tun\nproto tcp-client\nremote 127.0.0.1 " + std::to_string(port) +
         "\nremote-cert-tls server\nverify-x509-name fake.test name\n"
         "tls-version-min 1.2\nreneg-sec 0\nauth-user-pass\n<ca>\n" +
         testing::fake::kCaPem + "</ca>\n<tls-crypt-v2>\n" +
         testing::captured::kTlsCryptV2ClientKeyPem + "</tls-crypt-v2>\n";
}

FakeServerPeer::Options silentServer() {
  FakeServerPeer::Options o;
  o.silent = true;
  return o;
}

FakeServerPeer::Options pushing(const std::string& reply) {
  FakeServerPeer::Options o;
  o.script.reply = reply;
  return o;
}

// A client on a held clock against a fake server. The clock is made first and ends last: no loop
// runs while it is made or ended.
struct HeldLoop {
  ~HeldLoop() {
    releaseVerify();
    peer.reset();  // the connection closes: the session ends without the clock
    client.stop();
    client.join();
  }

  void start(FakeServerPeer::Options options, int connTimeout) {
    peer = std::make_unique<FakeServerPeer>(std::move(options));
    Config config;
    config.content = profileFor(peer->port());
    config.connTimeout = connTimeout;
    ASSERT_FALSE(client.eval_config(config).error);
    ASSERT_FALSE(client.provide_creds({"tesktcp-0123456789abcdef", std::string(43, 'T')}).error);
    client.onRenegotiationVerify = [this](std::uint32_t*) {
      std::unique_lock lock(mutex);
      if (!holdVerify) return;
      verifyEntered = true;
      cv.notify_all();
      cv.wait(lock, [this] { return !holdVerify; });
    };
    client.startConnect();
  }

  void waitFor(const std::string& event) {
    ASSERT_TRUE(client.waitForEvent(event, kPatience)) << "no " << event;
  }
  void waitForLog(const std::string& part) {
    ASSERT_TRUE(client.waitForLog(part, kPatience)) << "no log line with: " << part;
  }
  void waitForVerifyHeld() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [this] { return verifyEntered; }));
  }
  void releaseVerify() {
    std::lock_guard lock(mutex);
    holdVerify = false;
    cv.notify_all();
  }

  // Whether the session still holds data key 0: the server sends a data packet under it that no
  // key decrypts, then a control message behind it; once the message is logged, the packet was
  // counted as undecryptable (key held) or as under a key the session dropped.
  long long keysDropped() {
    const std::string marker = "probe " + std::to_string(++probes);
    peer->sendUndecryptableData(0);
    peer->sendText(1, marker);
    EXPECT_TRUE(client.waitForLog(marker, kPatience)) << "the probe did not arrive";
    return client.stat("KEY_STATE_ERROR");
  }

  LoopClock::Hold clock;
  testing::RecordingClient client;
  std::unique_ptr<FakeServerPeer> peer;
  std::mutex mutex;
  std::condition_variable cv;
  bool holdVerify = false;
  bool verifyEntered = false;
  int probes = 0;
};

struct DeadlineCase {
  const char* name;
  FakeServerPeer::Options peer;
  int connTimeout;
  // Brings the session to where the deadline is armed; the clock's time then is where it counts
  // from.
  std::function<void(HeldLoop&)> reach;
  LoopClock::duration after;
  // A count that grows when the deadline fires, read once the loop has run what was due.
  std::function<long long(HeldLoop&)> observe;
  friend void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }
};

long long packetsOut(HeldLoop& l) {
  return l.client.stat("PACKETS_OUT");
}

class DeadlineOnTheLoop : public ::testing::TestWithParam<DeadlineCase> {
 protected:
  HeldLoop loop;
};

TEST_P(DeadlineOnTheLoop, FiresWhenTheClockReachesItAndNotBefore) {
  const DeadlineCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(loop.start(c.peer, c.connTimeout));
  ASSERT_NO_FATAL_FAILURE(c.reach(loop));
  ASSERT_TRUE(loop.clock.advance(0s, kPatience)) << "the loop did not settle";
  const long long before = c.observe(loop);
  ASSERT_TRUE(loop.clock.advance(c.after - 1ms, kPatience)) << "the loop did not settle";
  EXPECT_EQ(c.observe(loop), before) << "fired before its time";
  ASSERT_TRUE(loop.clock.advance(1ms, kPatience)) << "the loop did not settle";
  EXPECT_GT(c.observe(loop), before) << "did not fire at its time";
}

INSTANTIATE_TEST_SUITE_P(
    Client, DeadlineOnTheLoop,
    ::testing::Values(
        // The hard reset, sent when the connection came up, is not acknowledged.
        DeadlineCase{"Retransmit", silentServer(), 0,
                     [](HeldLoop& l) {
                       ASSERT_TRUE(l.peer->waitUntil([&] { return l.peer->clientPackets >= 1; },
                                                     kPatience));
                     },
                     ReliableLayer::kInitialTimeout, packetsOut},
        DeadlineCase{"ConnectionTimeout", silentServer(), 20,
                     [](HeldLoop& l) { l.waitFor("CONNECTING"); }, 20s,
                     [](HeldLoop& l) {
                       return static_cast<long long>(l.client.count("CONNECTION_TIMEOUT"));
                     }},
        // A server that never pushes by itself: the first request, then its repeat.
        DeadlineCase{"PushRequest", pushing(""), 0, [](HeldLoop& l) { l.waitFor("GET_CONFIG"); },
                     Session::kFirstPushRequestDelay, packetsOut},
        DeadlineCase{"PushRequestRepeat", pushing(""), 0,
                     [](HeldLoop& l) {
                       l.waitFor("GET_CONFIG");
                       ASSERT_TRUE(l.clock.advance(0s, kPatience));
                       const long long sent = packetsOut(l);
                       ASSERT_TRUE(l.clock.advance(Session::kFirstPushRequestDelay, kPatience));
                       ASSERT_GT(packetsOut(l), sent) << "no first request";
                       ASSERT_TRUE(l.peer->waitUntil(
                           [&] { return l.peer->clientTexts.size() == 1; }, kPatience));
                       EXPECT_EQ(l.peer->clientTexts.at(0), "PUSH_REQUEST");
                     },
                     Session::kPushRequestInterval, packetsOut},
        // The server starts a renegotiation and then ignores the new key's handshake.
        DeadlineCase{"HandshakeWindow", pushing(kPushReply), 0,
                     [](HeldLoop& l) {
                       l.waitFor("CONNECTED");
                       l.peer->renegotiate(1, false);
                       l.waitForLog("server started renegotiation of key 1");
                     },
                     Session::kHandWindow,
                     [](HeldLoop& l) {
                       return static_cast<long long>(l.client.count("HANDSHAKE_TIMEOUT"));
                     }},
        // The handshake job stays inside a step (its check of the server certificate).
        DeadlineCase{
            "HandshakeJobGrace", pushing(kPushReply), 0,
            [](HeldLoop& l) {
              l.waitFor("CONNECTED");
              {
                std::lock_guard lock(l.mutex);
                l.holdVerify = true;
              }
              l.peer->renegotiate(1, true);
              l.waitForVerifyHeld();
            },
            Session::kJobGrace,
            [](HeldLoop& l) { return static_cast<long long>(l.client.logCount("is late")); }},
        // After a renegotiation, key 0 still decrypts for the transition window, then is gone.
        DeadlineCase{"PreviousKeyEnd", pushing(kPushReply), 0,
                     [](HeldLoop& l) {
                       l.waitFor("CONNECTED");
                       l.peer->renegotiate(1, true);
                       l.waitForLog("key method 2 complete on key 1");
                     },
                     DataChannel::kTransitionWindow, [](HeldLoop& l) { return l.keysDropped(); }},
        DeadlineCase{"KeepalivePing", pushing(std::string(kPushReply) + ",ping 10"), 0,
                     [](HeldLoop& l) { l.waitFor("CONNECTED"); }, 10s, packetsOut},
        DeadlineCase{"PingRestart", pushing(std::string(kPushReply) + ",ping-restart 30"), 0,
                     [](HeldLoop& l) { l.waitFor("CONNECTED"); }, 30s,
                     [](HeldLoop& l) {
                       return static_cast<long long>(l.client.count("KEEPALIVE_TIMEOUT"));
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop ends the session while the clock stands still: it cannot wait for any deadline (the
// keepalive's is 10 s away), and the bound is one no deadline could meet.
TEST(ClientStop, EndsTheLoopWithoutWaitingForADeadline) {
  HeldLoop loop;
  ASSERT_NO_FATAL_FAILURE(loop.start(pushing(std::string(kPushReply) + ",ping 10"), 0));
  ASSERT_NO_FATAL_FAILURE(loop.waitFor("CONNECTED"));
  ASSERT_TRUE(loop.clock.advance(0s, kPatience));
  loop.client.stop();
  // Else the loop still runs, until the server's side closes (the loop's end).
  ASSERT_TRUE(loop.client.waitForEvent("DISCONNECTED", 1s)) << "the stop waited";
  EXPECT_FALSE(loop.client.join().error);
  EXPECT_EQ(loop.client.count("KEEPALIVE_TIMEOUT"), 0);
}

}  // namespace
}  // namespace ovpn
