// The engine against Debian's OpenVPN 2.6 server in network namespaces.
#include <gtest/gtest.h>

#include <algorithm>

#include "Testing/RecordingClient.hpp"
#include "Testing/ServerFixture.hpp"

namespace ovpn::testing {
namespace {

using namespace std::chrono_literals;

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

#define FIXTURE_OR_SKIP(var, ...)            \
  std::string skip_;                         \
  auto var = upOrSkip({__VA_ARGS__}, skip_); \
  if (!skip_.empty()) GTEST_SKIP() << skip_; \
  ASSERT_TRUE(var)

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

void prepare(RecordingClient& client, const std::string& profile, const std::string& user,
             const std::string& password, int connTimeout = 20) {
  auto ev = client.eval_config(configFor(profile, connTimeout));
  ASSERT_FALSE(ev.error) << ev.message;
  auto st = client.provide_creds({user, password});
  ASSERT_FALSE(st.error) << st.message;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

TEST(EngineAgainstServer, ConnectsWithThePushedPlanAndStopsWithin100ms) {
  FIXTURE_OR_SKIP(server);
  RecordingClient client;
  prepare(client, server->profile(), server->env("FIXTURE_SESSION_NAME"),
          server->env("FIXTURE_TICKET"));
  client.startConnect(server->env("FIXTURE_CLIENT_NETNS"));
  ASSERT_TRUE(client.waitForEvent("CONNECTED", 20s)) << joined(client.eventNames());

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
  EXPECT_NE(auth.find("ACCEPT user=" + server->env("FIXTURE_SESSION_NAME") +
                      " pass-sha256=" + sha256Hex(server->env("FIXTURE_TICKET")) + "\n"),
            std::string::npos)
      << auth;
  EXPECT_EQ(auth.find("REJECT"), std::string::npos) << auth;

  auto stopAt = std::chrono::steady_clock::now();
  client.stop();
  Status st = client.join();
  auto took = client.connectReturnedAt() - stopAt;
  EXPECT_LT(took, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_FALSE(st.error) << st.message;
  std::vector<std::string> expectedEvents = {"RESOLVE",   "WAIT",      "CONNECTING",  "GET_CONFIG",
                                             "ASSIGN_IP", "CONNECTED", "DISCONNECTED"};
  EXPECT_EQ(client.eventNames(), expectedEvents);
  EXPECT_EQ(client.builderCalls().back(), "teardown true");
}

}  // namespace
}  // namespace ovpn::testing
