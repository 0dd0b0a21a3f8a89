// The native engine interface: create's refusals, run/stop/release rules, failure reporting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TeskPacketTunnel/native/TeskOVNative.h"
#include "TeskPacketTunnel/native/TeskOVSession.hpp"
#include "TeskPacketTunnel/native/TeskOVTLSHostnameScope.hpp"
#include "Testing/LoopbackPeer.hpp"
#include "Testing/NativeTestMaterial.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::nativeProfile;
using testing::nativeSessionName;
using testing::nativeTicket;
using testing::RecordingCallbacks;

// Passes each string as a pointer and a length. data() of an empty std::string is never null, so
// the empty cases test length zero, not a null pointer.
TeskOVSession* create(const std::string& profile, const std::string& user,
                      const std::string& password, tesk_ov_callbacks callbacks) {
  return tesk_ov_create(profile.data(), profile.size(), user.data(), user.size(), password.data(),
                        password.size(), callbacks);
}

std::string withVerifyLine(const std::string& line) {
  return nativeProfile("127.0.0.1 1194", line);
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  // The peer is destroyed on return, so nothing listens on its port afterwards.
  ovpn::testing::LoopbackPeer peer(ovpn::testing::LoopbackPeer::Mode::Silent);
  return peer.port();
}

TEST(TeskOVCreate, AcceptsTheServiceProfile) {
  RecordingCallbacks rec;
  // The host names include a single character, mixed case, hyphen, underscore and digit;
  // session->hostname must hold the name exactly as written in the verify line.
  for (const std::string host : {"fixture.test", "a", "A-b_c.9"}) {
    auto* session = create(withVerifyLine("verify-x509-name " + host + " name\n"),
                           nativeSessionName, nativeTicket, rec.callbacks());
    ASSERT_NE(session, nullptr) << host;
    EXPECT_EQ(session->hostname, host);
    EXPECT_EQ(tesk_ov_release(session), 0);
  }
  // A user name of 128 bytes is the longest accepted.
  auto* session = create(nativeProfile(), std::string(128, 'u'), nativeTicket, rec.callbacks());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(tesk_ov_release(session), 0);
  // Neither create nor release sends any event.
  EXPECT_TRUE(rec.recordedEvents().empty());
}

// Each refusal returns null; LeakSanitizer fails the run if a refused create leaked anything.
TEST(TeskOVCreate, RefusesBadInputWithoutLeaking) {
  RecordingCallbacks rec;
  const auto ok = rec.callbacks();
  const std::string profile = nativeProfile();
  const std::string head = "client\ndev tun\n";
  const std::string verify = "verify-x509-name fixture.test name\n";
  // Removes the first copy of the verify line from the valid profile.
  auto noVerify = [&] {
    std::string p = profile;
    p.erase(p.find(verify), verify.size());
    return p;
  };
  // Turns each line feed into a carriage return followed by a line feed.
  auto crlf = [](std::string p) {
    std::string out;
    for (char c : p) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string profile;
    std::string user;
    std::string password;
    tesk_ov_callbacks callbacks;
  };
  std::string zeroInProfile = profile;
  // The length stays the same, so the zero byte lies inside the length that is passed in.
  zeroInProfile[3] = '\0';
  std::string paddedProfile = profile;
  paddedProfile.resize(50001, 'x');
  // The ticket is 43 bytes (44 is the ticket plus one byte), so the 42- and 44-byte passwords sit
  // on either side of it. A 128-byte user name and a 253-character host name are accepted; 129 and
  // 254 are refused.
  const std::vector<Case> cases = {
      {"password of 42 bytes", profile, nativeSessionName, nativeTicket.substr(0, 42), ok},
      {"password of 44 bytes", profile, nativeSessionName, nativeTicket + "x", ok},
      {"empty password", profile, nativeSessionName, "", ok},
      {"profile of 50001 bytes", paddedProfile, nativeSessionName, nativeTicket, ok},
      {"empty profile", "", nativeSessionName, nativeTicket, ok},
      {"user name of 129 bytes", profile, std::string(129, 'u'), nativeTicket, ok},
      {"empty user name", profile, "", nativeTicket, ok},
      {"zero byte in profile", zeroInProfile, nativeSessionName, nativeTicket, ok},
      {"zero byte in user name", profile, std::string("tesk\0tcp", 8), nativeTicket, ok},
      {"zero byte in password", profile, nativeSessionName,
       nativeTicket.substr(0, 20) + '\0' + nativeTicket.substr(21), ok},
      {"no establish callback",
       profile,
       nativeSessionName,
       nativeTicket,
       {ok.context, nullptr, ok.event}},
      {"no event callback",
       profile,
       nativeSessionName,
       nativeTicket,
       {ok.context, ok.establish, nullptr}},
      {"verify line first", verify + noVerify(), nativeSessionName, nativeTicket, ok},
      {"two verify lines", withVerifyLine(verify + verify), nativeSessionName, nativeTicket, ok},
      {"no verify line", noVerify(), nativeSessionName, nativeTicket, ok},
      {"verify without name", withVerifyLine("verify-x509-name fixture.test\n"), nativeSessionName,
       nativeTicket, ok},
      {"verify subject", withVerifyLine("verify-x509-name fixture.test subject\n"),
       nativeSessionName, nativeTicket, ok},
      {"verify last without line feed", noVerify() + "verify-x509-name fixture.test name",
       nativeSessionName, nativeTicket, ok},
      {"carriage-return line ends", crlf(profile), nativeSessionName, nativeTicket, ok},
      {"empty host name", withVerifyLine("verify-x509-name  name\n"), nativeSessionName,
       nativeTicket, ok},
      {"host name of 254 characters",
       withVerifyLine("verify-x509-name " + std::string(254, 'h') + " name\n"), nativeSessionName,
       nativeTicket, ok},
      {"host name with a colon", withVerifyLine("verify-x509-name fixture.test:443 name\n"),
       nativeSessionName, nativeTicket, ok},
      {"host name with a space", withVerifyLine("verify-x509-name fixture test name\n"),
       nativeSessionName, nativeTicket, ok},
      {"profile the engine refuses", head + "cipher AES-256-CBC\n" + profile.substr(head.size()),
       nativeSessionName, nativeTicket, ok},
      {"user name with a line feed", profile, "tesk\ntcp", nativeTicket, ok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(create(c.profile, c.user, c.password, c.callbacks), nullptr) << c.name;
  }
  // Null pointers are refused even when their lengths are nonzero.
  EXPECT_EQ(tesk_ov_create(nullptr, 10, "u", 1, nativeTicket.data(), 43, ok), nullptr);
  EXPECT_EQ(tesk_ov_create(profile.data(), profile.size(), nullptr, 1, nativeTicket.data(), 43, ok),
            nullptr);
  EXPECT_EQ(tesk_ov_create(profile.data(), profile.size(), "u", 1, nullptr, 43, ok), nullptr);
  EXPECT_TRUE(rec.recordedEvents().empty());
}

TEST(TeskOVCreate, ExpectedHostnameOfAProfile) {
  // 253 characters is accepted here, while create refuses a 254-character host. An empty host, a
  // tab separator and a line with only one word after the keyword all give nullopt.
  EXPECT_EQ(TeskOVSession::expectedHostname("x\nverify-x509-name a name\n"), "a");
  const std::string longest(253, 'h');
  EXPECT_EQ(TeskOVSession::expectedHostname("x\nverify-x509-name " + longest + " name\n"), longest);
  EXPECT_EQ(TeskOVSession::expectedHostname("x\nverify-x509-name  name\n"), std::nullopt);
  EXPECT_EQ(TeskOVSession::expectedHostname("x\nverify-x509-name a\tname\n"), std::nullopt);
  EXPECT_EQ(TeskOVSession::expectedHostname("x\nverify-x509-name name\n"), std::nullopt);
}

// Run and release return 2 for a null handle, the getters return 0, and stop does nothing.
TEST(TeskOVHandle, NullHandleEverywhere) {
  EXPECT_EQ(tesk_ov_run(nullptr), 2);
  EXPECT_EQ(tesk_ov_release(nullptr), 2);
  EXPECT_EQ(tesk_ov_failure_code(nullptr), 0u);
  EXPECT_EQ(tesk_ov_progress_flags(nullptr), 0u);
  EXPECT_EQ(tesk_ov_error_flags(nullptr), 0u);
  tesk_ov_stop(nullptr);
}

// Two stops before the run are harmless. The run returns 0 without starting the engine, and a
// second run returns 2, so a session runs at most once.
TEST(TeskOVHandle, StopBeforeTheRunReturnsZeroAtOnceAndRunsOnce) {
  RecordingCallbacks rec;
  auto* session = create(nativeProfile(), nativeSessionName, nativeTicket, rec.callbacks());
  ASSERT_NE(session, nullptr);
  tesk_ov_stop(session);
  tesk_ov_stop(session);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tesk_ov_run(session), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // the engine never started
  EXPECT_EQ(tesk_ov_run(session), 2);
  EXPECT_EQ(tesk_ov_failure_code(session), 0u);
  EXPECT_EQ(tesk_ov_progress_flags(session), 0u);
  EXPECT_EQ(tesk_ov_error_flags(session), 0u);
  EXPECT_TRUE(rec.recordedEvents().empty());
  EXPECT_EQ(tesk_ov_release(session), 0);
}

// Nothing listens on the port, so the connection is refused: the run returns 1 and records failure
// 5.
TEST(TeskOVHandle, RefusedConnectionRecordsNetworkFailureAndRunsOnlyOnce) {
  RecordingCallbacks rec;
  auto* session = create(nativeProfile("127.0.0.1 " + std::to_string(closedPort())),
                         nativeSessionName, nativeTicket, rec.callbacks());
  ASSERT_NE(session, nullptr);
  const char* outer = "outer.test";
  {
    // The run happens inside an outer scope, and current() still gives the outer name afterwards,
    // so the run's own name is restored when it finishes.
    TeskOVTLSHostnameScope scope(outer);
    EXPECT_EQ(tesk_ov_run(session), 1);
    EXPECT_EQ(TeskOVTLSHostnameScope::current(), outer);
  }
  EXPECT_EQ(TeskOVTLSHostnameScope::current(), nullptr);
  EXPECT_EQ(tesk_ov_run(session), 2);
  EXPECT_EQ(tesk_ov_failure_code(session), 5u);
  EXPECT_EQ(tesk_ov_error_flags(session), 1u << 3);  // TCP_CONNECT_ERROR
  EXPECT_EQ(tesk_ov_progress_flags(session) & TeskOVEventMapping::progressConnected, 0u);
  const auto events = rec.recordedEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), 1);  // RESOLVE
  EXPECT_EQ(events.back(), 5);   // the transport error; DISCONNECTED after it is not sent
  EXPECT_TRUE(rec.recordedPlans().empty());
  EXPECT_EQ(tesk_ov_release(session), 0);
}

// Release returns 1 while the run is in progress and frees nothing. A stop then ends the run with
// 0 and no failure, after which release succeeds.
TEST(TeskOVHandle, ReleaseRefusesWhileRunningAndAStopEndsTheRun) {
  ovpn::testing::LoopbackPeer silent(ovpn::testing::LoopbackPeer::Mode::Silent);
  RecordingCallbacks rec;
  auto* session = create(nativeProfile("127.0.0.1 " + std::to_string(silent.port())),
                         nativeSessionName, nativeTicket, rec.callbacks());
  ASSERT_NE(session, nullptr);
  // Written by the runner thread and read only after join.
  std::int32_t result = -1;
  std::thread runner([&] { result = tesk_ov_run(session); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits up to 10 seconds, checking every 5 ms, for CONNECTING, so the release and stop below
  // happen during the run.
  while (!(tesk_ov_progress_flags(session) & TeskOVEventMapping::progressConnecting) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(tesk_ov_progress_flags(session) & TeskOVEventMapping::progressConnecting, 0u);
  EXPECT_EQ(tesk_ov_release(session), 1);
  tesk_ov_stop(session);
  runner.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(tesk_ov_failure_code(session), 0u);
  EXPECT_EQ(tesk_ov_release(session), 0);
}

}  // namespace
}  // namespace tesk
