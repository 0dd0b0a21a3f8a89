/*
 * Drives whole sessions against the fake server through `run`, checking that the pushed options
 * arrive on clean and lossy wires and that credentials and peer info reach the server. It also
 * checks which server replies end the session and whether they are fatal, and when PUSH_REQUEST is
 * sent. The last two tests cover the control packet counter running out and a certificate that
 * fails the name check.
 */
#include "ovpn/Session.hpp"

#include <gtest/gtest.h>

#include <string>

#include "SessionFixture.hpp"
#include "Testing/FakeServer.hpp"

namespace ovpn::testing {
namespace {

TEST(Session, ReachesPushOverACleanWire) {
  Host host;
  auto st = settings();
  FakeServer server(st.tlsCryptKey, {});
  Session s(host, st);
  // Without `done`, `run` starts the session itself and stops at the push, a failure or 120 s.
  run(s, host, server, {}, 1);
  ASSERT_TRUE(host.pushed) << (host.failure ? host.failure->event + " " + host.failure->info : "");
  EXPECT_EQ(host.progress, std::vector<std::string>{"GET_CONFIG"});
  EXPECT_EQ(server.seenUser, st.username);
  EXPECT_EQ(server.seenPassword, st.password);
  EXPECT_EQ(server.seenPeerInfo, st.peerInfo);
  ASSERT_TRUE(host.keys);
  // The exported and PRF key material are 256 bytes each.
  EXPECT_EQ(host.keys->exported.size(), 256u);
  EXPECT_EQ(host.keys->prf.size(), 256u);
  EXPECT_EQ(host.pushed->ipv4->address, "10.9.0.2");
  EXPECT_EQ(server.resetsSeen, 1);
}

TEST(Session, ReachesPushOverANoisyWire) {
  // Each of the eight seeds gives a different pattern of 25% loss and 15% duplication in both
  // directions.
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

TEST(Session, AsksForItsOptionsOnlyWhenTheServerDoesNotPushThemBySelf) {
  {
    // A server that pushes right after authentication is never asked.
    Host host;
    auto st = settings();
    FakeServer server(st.tlsCryptKey, {});
    Session s(host, st);
    auto now = run(s, host, server, {}, 16);
    ASSERT_TRUE(host.pushed);
    // `done` never holds, so this runs the full 5 s after the push.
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
  // A `done` is passed below, so `run` does not start the session and it is started here.
  s.start(start);
  const auto keyed = run(
      s, host, server, {}, 17, 30s, [&] { return !host.keyIds.empty(); }, start);
  ASSERT_EQ(host.keyIds, std::vector<int>{0});
  const auto asked = run(
      s, host, server, {}, 17, 10s, [&] { return !server.clientTexts.empty(); }, keyed);
  // Turns are 100 ms apart, so a one-second delay shows up between 1 s and 1.2 s.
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
  // Ids 0xfffffffc to 0xffffffff remain; the session fails with TLS_CRYPT_COUNTER_END rather than
  // wrap to 0.
  st.tlsCryptFirstPacketId = 0xfffffffcu;  // 4 packets left, fewer than a handshake needs
  FakeServer server(st.tlsCryptKey, {});
  Session s(host, st);
  run(s, host, server, {}, 15);
  ASSERT_TRUE(host.failure);
  EXPECT_EQ(host.failure->event, "TLS_CRYPT_COUNTER_END");
  EXPECT_TRUE(host.failure->fatal);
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

}  // namespace
}  // namespace ovpn::testing
