/*
 * Drives SSTPControlSession over a bootstrap connection and scripted transport under virtual time.
 * Tests push LCP, CHAP and IPCP packets and check the session's phase, when credentials are asked
 * for, which IPCP configuration is reported, and what was sent. The constructor fixes the flow's
 * peer challenge. run() supplies three callbacks: credentials, configuration and a sink for bytes.
 * toChallenge and toConfigured build on each other to reach the phase a test needs. Calls made
 * from another executor only complete once the session's own context runs.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "SSTP/SSTPScriptedTransport.hpp"
#include "SSTP/SSTPTestBytes.hpp"
#include "TeskCore/sstp/SSTPControlSession.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPSessionError.hpp"
#include "Testing/VirtualTimeHarness.hpp"

namespace tesk {
namespace {

using testing::fromHex;
using testing::SSTPScriptedTransport;
using testing::toHex;

// Challenge bytes the server sends in challenge().
const auto kAuthChallenge = fromHex("5B5D7C7D7B3F2F3E3C2C602132262628");
// The flow's generator always returns this value, so the session's CHAP response, and with it the
// server's success message in toConfigured, stays the same each run.
const auto kPeerChallenge = fromHex("21402324255E262A28295F2B3A337C7E");

// Nests a PPP control packet (code, id, payload) in a PPP frame of the given protocol, inside an
// SSTP data packet.
sstp::Bytes packet(std::uint16_t protocol, std::uint8_t code, std::uint8_t id,
                   sstp::Bytes payload) {
  return SSTPPacket::data(
             SSTPPPPFrame{protocol, PPPControlPacket{code, id, std::move(payload)}.encoded()}
                 .encoded())
      .encoded();
}

// A CHAP Challenge with id 5. Its payload starts with a size byte followed by 16 challenge bytes,
// so any other valueSize declares the wrong length.
sstp::Bytes challenge(std::uint8_t valueSize = 16) {
  sstp::Bytes payload{valueSize};
  payload.insert(payload.end(), kAuthChallenge.begin(), kAuthChallenge.end());
  return packet(ppp::chap, 1, 5, payload);
}

// Stores the call's result in out when it ends, so a test can watch a call run on another
// executor.
Async<void> storeIn(Async<int> call, int& out) {
  out = co_await std::move(call);
}

class SSTPControlSessionTest : public ::testing::Test, protected testing::VirtualTimeHarness {
 protected:
  SSTPControlSessionTest() {
    transport = std::make_shared<SSTPScriptedTransport>(io.get_executor());
    auto connection = SSTPBootstrapConnection::make(io.get_executor(), transport,
                                                    SSTPBootstrap("sstp.example", 443), clock);
    session = SSTPControlSession::make(connection, SSTPPPPFlow([] {
                                         std::array<std::uint8_t, 16> peer{};
                                         std::copy(kPeerChallenge.begin(), kPeerChallenge.end(),
                                                   peer.begin());
                                         return peer;
                                       }));
  }

  // Cancel is spawned but not awaited; finishing the run waits for the cancellation to take
  // effect.
  ~SSTPControlSessionTest() override {
    if (runTask.valid() && !runTask.done()) {
      auto cancel = spawn(io.get_executor(), session->cancel());
      finish(runTask);
    }
    testing::drain(io);
  }

  void run() {
    // The credentials callback counts calls and notes whether the challenge had already been
    // pushed at that moment.
    runTask = spawn(io.get_executor(), session->run(
                                           [this]() -> Async<SSTPPPCredentials> {
                                             ++asked;
                                             askedAfterChallenge = challengePushed;
                                             co_return SSTPPPCredentials("User", "clientPass");
                                           },
                                           [this](SSTPIPCP::Configuration c) -> Async<void> {
                                             configurations.push_back(c);
                                             co_return;
                                           },
                                           [](sstp::Bytes) -> Async<void> { co_return; }));
    testing::drain(io);
  }

  // Through LCP (the server announces MRU 600) to the challenge phase.
  void toChallenge() {
    run();
    transport->pushReady();
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n";
    transport->pushBytes(sstp::Bytes(reply.begin(), reply.end()));
    sstp::Bytes value{0, 0, 0, 2};
    value.resize(36, 7);
    transport->pushBytes(SSTPPacket::control(SSTPMessage::connectAck, {{4, value}}).encoded());
    // Acks the session's own LCP request (code 2, id 1) before the server's request (code 1),
    // after which the session waits for a challenge.
    transport->pushBytes(packet(ppp::lcp, 2, 1, {}));
    transport->pushBytes(packet(ppp::lcp, 1, 1, fromHex("01040258 0305C22381")));
    testing::drain(io);
    ASSERT_EQ(session->phase(), SSTPPPPFlow::Phase::challenge);
  }

  void toConfigured() {
    toChallenge();
    // Set before the push, so askedAfterChallenge is true only if credentials are requested once
    // the challenge arrives.
    challengePushed = true;
    transport->pushBytes(challenge());
    const std::string success = "S=407A5589115FD0D6209F510FE9C04566932CDA56";
    // CHAP Success (code 3) carries the challenge's id 5.
    transport->pushBytes(packet(ppp::chap, 3, 5, sstp::Bytes(success.begin(), success.end())));
    // The session's successive IPCP requests get a Nak, a Reject and an Ack with ids 32, 33 and
    // 34. The server's own request with id 9 follows.
    transport->pushBytes(packet(ppp::ipcp, 3, 32, fromHex("0306C000020A 8106C6336401")));
    transport->pushBytes(packet(ppp::ipcp, 4, 33, fromHex("830600000000")));
    transport->pushBytes(packet(ppp::ipcp, 2, 34, fromHex("0306C000020A 8106C6336401")));
    transport->pushBytes(packet(ppp::ipcp, 1, 9, fromHex("0306C0000201")));
    testing::drain(io);
    ASSERT_EQ(session->phase(), SSTPPPPFlow::Phase::configured);
  }

  template <class T>
  std::string plain(const TaskHandle<T>& task) {
    std::string text = outcomeOf(task);
    return text.starts_with("other: ") ? text.substr(7) : text;
  }

  std::string outcomeOfCall(Async<void> call) {
    auto task = spawn(io.get_executor(), std::move(call));
    runUntil([&] { return task.done(); });
    return plain(task);
  }

  std::shared_ptr<SSTPScriptedTransport> transport;
  std::shared_ptr<SSTPControlSession> session;
  TaskHandle<void> runTask;
  int asked = 0;
  bool challengePushed = false;
  bool askedAfterChallenge = false;
  std::vector<SSTPIPCP::Configuration> configurations;
};

// Credentials are asked for once, and only after the challenge. The single configuration comes
// from the options the server Nak'd and Acked.
TEST_F(SSTPControlSessionTest, RunsToAConfiguredLink) {
  toConfigured();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(askedAfterChallenge);
  ASSERT_EQ(configurations.size(), 1u);
  EXPECT_EQ(configurations[0],
            (SSTPIPCP::Configuration{"192.0.2.10", "192.0.2.1", {"198.51.100.1"}}));
  EXPECT_EQ(testing::runAsync(io, session->negotiatedMTU()), 600);
  // Sent: the Call Connected (112 bytes) right before the first IPCP request.
  auto connected = std::find_if(transport->sent.begin(), transport->sent.end(),
                                [](const auto& b) { return b.size() == 112; });
  ASSERT_NE(connected, transport->sent.end());
  EXPECT_EQ(toHex(*(connected + 1)).substr(16), "01200016030600000000810600000000830600000000");
  EXPECT_EQ(outcomeOfCall(session->activateDataPath()), "ok");
  // Outgoing IPv4 is limited to the server's MRU; a refused packet ends the session.
  sstp::Bytes big(601, 0);
  big[0] = 0x45;
  big[2] = 0x02;
  big[3] = 0x59;
  big[8] = 64;
  std::copy_n(fromHex("C000020A").begin(), 4, big.begin() + 12);
  // An oversized packet is refused as malformed and ends the session. Once the run has finished, a
  // send gives closed instead.
  EXPECT_EQ(outcomeOfCall(session->sendIPv4(big)), "SSTPPPPError.malformed");
  finish(runTask);
  EXPECT_EQ(outcomeOfCall(session->sendIPv4(big)), "SSTPSessionError.closed");
}

TEST_F(SSTPControlSessionTest, BrokenChallengeFailsWithoutAskingForCredentials) {
  toChallenge();
  // The size byte says 8 while 16 bytes follow. The session fails as malformed before the
  // credentials callback runs.
  transport->pushBytes(challenge(8));
  finish(runTask);
  EXPECT_EQ(plain(runTask), "SSTPPPPError.malformed");
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(transport->cancelled);
}

TEST_F(SSTPControlSessionTest, ServerTerminateIsAcknowledgedAndEndsTheRun) {
  toConfigured();
  // LCP Terminate-Request (code 5) with id 0x44. The last packet sent must be the matching
  // Terminate-Ack with the same id.
  transport->pushBytes(packet(ppp::lcp, 5, 0x44, {}));
  finish(runTask);
  EXPECT_EQ(plain(runTask), "SSTPSessionError.peerClosed");
  EXPECT_EQ(toHex(transport->sent.back()),
            "1000000C"
            "FF03C021"
            "06440004");
}

// activateDataPath during the challenge is refused, and cancel succeeds. After the run ends, sends
// and a second run both report closed.
TEST_F(SSTPControlSessionTest, CallsOutOfTurn) {
  toChallenge();
  EXPECT_EQ(outcomeOfCall(session->activateDataPath()), "SSTPSessionError.unexpectedMessage");
  EXPECT_EQ(outcomeOfCall(session->cancel()), "ok");
  finish(runTask);
  EXPECT_EQ(outcomeOfCall(session->sendIPv4(sstp::Bytes(20, 0x45))), "SSTPSessionError.closed");
  auto again = spawn(
      io.get_executor(),
      session->run([]() -> Async<SSTPPPCredentials> { co_return SSTPPPCredentials("u", "p"); },
                   [](SSTPIPCP::Configuration) -> Async<void> { co_return; },
                   [](sstp::Bytes) -> Async<void> { co_return; }));
  finish(again);
  EXPECT_EQ(plain(again), "SSTPSessionError.closed");
}

// Work asked for from another context waits for the session's io. Only after io is drained does
// polling caller again finish both calls.
TEST_F(SSTPControlSessionTest, CallsFromAnotherExecutorDoTheirWorkOnTheSessions) {
  toConfigured();
  asio::io_context caller;
  int negotiated = 0;
  auto mtu = spawn(caller.get_executor(), storeIn(session->negotiatedMTU(), negotiated));
  auto cancel = spawn(caller.get_executor(), session->cancel());
  caller.poll();
  // Nothing happened yet: the work waits for the session's executor.
  EXPECT_FALSE(mtu.done());
  EXPECT_FALSE(cancel.done());
  EXPECT_EQ(session->phase(), SSTPPPPFlow::Phase::configured);
  testing::drain(io);
  // poll stopped caller when it ran out of work, so it must be restarted before it can poll again.
  caller.restart();
  caller.poll();
  ASSERT_TRUE(mtu.done());
  EXPECT_EQ(negotiated, 600);
  ASSERT_TRUE(cancel.done());
  EXPECT_EQ(session->phase(), SSTPPPPFlow::Phase::stopped);
  finish(runTask);
  // Cancel moved the phase to stopped.
  EXPECT_EQ(plain(runTask), "SSTPTLSError.closed");  // the cancelled connection ends the run
}

}  // namespace
}  // namespace tesk
