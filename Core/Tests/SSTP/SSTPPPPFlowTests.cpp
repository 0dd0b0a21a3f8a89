/*
 * Runs SSTPPPPFlow end to end on encoded PPP frames. The flow moves through LCP, then a CHAP
 * challenge and response using the supplied credentials, then a success that yields an
 * authenticateBinding action. bindingSent then starts IPCP, and the configured phase carries IPv4
 * in both directions. The fixture's helpers reach each phase by replaying the earlier ones in
 * order, and describe turns the resulting actions into strings. The tests show which frames each
 * phase refuses, that any failure leaves the flow stopped, and how received and sent packets are
 * bounded.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SSTP/SSTPTestBytes.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPPPPFlow.hpp"
#include "TeskCore/sstp/SSTPPPPReceiveFailure.hpp"
#include "TeskCore/sstp/SSTPSessionError.hpp"

namespace tesk {
namespace {

using Phase = SSTPPPPFlow::Phase;
using Kind = SSTPPPPAction::Kind;
using testing::fromHex;
using testing::toHex;

// RFC 2759 section 9.2.
const auto kAuthChallenge = fromHex("5B5D7C7D7B3F2F3E3C2C602132262628");
// rfcFlow injects this peer challenge so the Response and derived key are fixed, letting them be
// compared with exact bytes.
const auto kPeerChallenge = fromHex("21402324255E262A28295F2B3A337C7E");
const std::string kNTResponse = "82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF";
const std::string kSuccess = "S=407A5589115FD0D6209F510FE9C04566932CDA56";

// Encodes the control packet first, then wraps it with the protocol number in an SSTPPPPFrame.
sstp::Bytes frame(std::uint16_t protocol, std::uint8_t code, std::uint8_t id, sstp::Bytes payload) {
  return SSTPPPPFrame{protocol, PPPControlPacket{code, id, std::move(payload)}.encoded()}.encoded();
}

sstp::Bytes challengeFrame(std::uint8_t id = 5) {
  // The first byte is the value size 16, followed by the 16-byte challenge and the name "srv". The
  // default identifier 5 matches the Success frames used below.
  sstp::Bytes payload{16};
  payload.insert(payload.end(), kAuthChallenge.begin(), kAuthChallenge.end());
  payload.insert(payload.end(), {'s', 'r', 'v'});
  return frame(ppp::chap, 1, id, payload);
}

// A 20-byte IPv4 header (protocol ICMP) from `source` to `destination`, padded to `size`.
sstp::Bytes ipv4(const std::string& sourceHex, const std::string& destinationHex,
                 std::size_t size = 20) {
  return testing::ipv4Packet(sourceHex, destinationHex, 1, size);
}

// Returns "ok" or the error's name. SSTPPPPReceiveFailure is caught first so its code-bearing text
// is kept, and any other std::exception falls through to the second handler.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
    return "ok";
  } catch (const SSTPPPPReceiveFailure& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// "send:<hex>", "ipv4:<hex>", "binding:<hlak hex>", "configured", "closed".
std::vector<std::string> describe(const std::vector<SSTPPPPAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    switch (a.kind) {
      case Kind::send:
        out.push_back("send:" + toHex(a.data));
        break;
      case Kind::ipv4:
        out.push_back("ipv4:" + toHex(a.data));
        break;
      case Kind::authenticateBinding:
        // Reads keys without checking, so an authenticateBinding action is expected to always
        // carry them.
        out.push_back("binding:" + toHex(a.keys->hlak.bytes()));
        break;
      case Kind::configured:
        out.push_back("configured");
        break;
      case Kind::closed:
        out.push_back("closed");
        break;
    }
  }
  return out;
}

// A flow whose peer challenge is the RFC's.
SSTPPPPFlow rfcFlow() {
  // Copies the 16 known bytes into the array the flow asks for.
  return SSTPPPPFlow([] {
    std::array<std::uint8_t, 16> peer{};
    std::copy(kPeerChallenge.begin(), kPeerChallenge.end(), peer.begin());
    return peer;
  });
}

class SSTPPPPFlowTest : public ::testing::Test {
 public:
  SSTPPPPFlow flow = rfcFlow();
  const SSTPPPCredentials credentials{"User", "clientPass"};

  // Credentials are handed over only when asked for; otherwise the flow sees nullptr.
  std::vector<std::string> feed(const sstp::Bytes& bytes, bool withCredentials = false) {
    return describe(flow.receive(bytes, withCredentials ? &credentials : nullptr));
  }

  // start sends an LCP Configure-Request with identifier 1 and length 4. After the Ack, the
  // server's request, which by default holds the authentication option, moves the flow to the
  // challenge phase. serverOptions lets a test add an MRU.
  void toChallenge(sstp::Bytes serverOptions = {0x03, 0x05, 0xC2, 0x23, 0x81}) {
    EXPECT_EQ(describe(flow.start()), (std::vector<std::string>{"send:FF03C02101010004"}));
    EXPECT_TRUE(feed(frame(ppp::lcp, 2, 1, {})).empty());
    feed(frame(ppp::lcp, 1, 1, serverOptions));
    ASSERT_EQ(flow.phase(), Phase::challenge);
  }

  // A Success with identifier 5 answers the challenge, and bindingSent is what moves the flow on
  // to IPCP.
  void toIPCP() {
    toChallenge();
    feed(challengeFrame(), true);
    feed(frame(ppp::chap, 3, 5, testing::textBytes(kSuccess)));
    flow.bindingSent();
    ASSERT_EQ(flow.phase(), Phase::ipcp);
  }

  void toConfigured() {
    toIPCP();
    // The identifiers 32 and 33 are 0x20 and 0x21, the ones the IPCP initial request and its
    // revision use.
    feed(frame(ppp::ipcp, 3, 32, fromHex("0306C000020A 8106C6336401 8306C6336402")));
    feed(frame(ppp::ipcp, 2, 33, fromHex("0306C000020A 8106C6336401 8306C6336402")));
    // Acknowledging the server's IPCP request yields both the Configure-Ack, with length 0x000A =
    // 4 + 6, and the configured action.
    EXPECT_EQ(feed(frame(ppp::ipcp, 1, 9, fromHex("0306C0000201"))),
              (std::vector<std::string>{"send:FF038021020900"
                                        "0A0306C0000201",
                                        "configured"}));
    ASSERT_EQ(flow.phase(), Phase::configured);
  }
};

TEST_F(SSTPPPPFlowTest, PublishedExchangeByFrames) {
  toChallenge();
  // The Response to the RFC's challenge, with the RFC's peer challenge, byte for byte.
  const std::string response =
      "FF03C223"
      "0205003A"
      "31" +
      toHex(kPeerChallenge) + "0000000000000000" + kNTResponse + "00" + "55736572";
  EXPECT_EQ(feed(challengeFrame(), true), (std::vector<std::string>{"send:" + response}));
  EXPECT_EQ(flow.phase(), Phase::success);
  // The server's Success gives the higher-layer key.
  EXPECT_EQ(feed(frame(ppp::chap, 3, 5, testing::textBytes(kSuccess + " M=hi"))),
            (std::vector<std::string>{
                "binding:D5F0E9521E3EA9589645E86051C822268B7CDC149B993A1BA118CB153F56DCCB"}));
  EXPECT_EQ(flow.phase(), Phase::binding);
  // Then the 18-byte IPCP request.
  EXPECT_EQ(describe(flow.bindingSent()),
            (std::vector<std::string>{"send:FF038021"
                                      "01200016"
                                      "030600000000810600000000830600000000"}));
}

TEST_F(SSTPPPPFlowTest, ConfiguredLinkCarriesIPv4BothWays) {
  toConfigured();
  EXPECT_EQ(flow.configuration(),
            (SSTPIPCP::Configuration{"192.0.2.10", "192.0.2.1", {"198.51.100.1", "198.51.100.2"}}));
  const auto good = ipv4("08080808", "C000020A");
  EXPECT_EQ(feed(SSTPPPPFrame{ppp::ipv4, good}.encoded()),
            (std::vector<std::string>{"ipv4:" + toHex(good)}));
  auto badSum = good;
  badSum[10] ^= 1;
  // An inbound packet with a bad checksum or a destination other than the assigned address is
  // dropped with no action, and the flow stays configured.
  EXPECT_TRUE(feed(SSTPPPPFrame{ppp::ipv4, badSum}.encoded()).empty());
  EXPECT_TRUE(feed(SSTPPPPFrame{ppp::ipv4, ipv4("08080808", "C000020B")}.encoded()).empty());
  EXPECT_EQ(flow.phase(), Phase::configured);

  const auto out = ipv4("C000020A", "08080808", 1500);
  // An outbound packet of 1500 bytes from the assigned address is framed unchanged, while a packet
  // with any other source throws and stops the flow.
  EXPECT_EQ(flow.outboundIPv4(out), (SSTPPPPFrame{ppp::ipv4, out}.encoded()));
  EXPECT_EQ(errorOf([&] { (void)flow.outboundIPv4(ipv4("C000020B", "08080808")); }),
            "SSTPPPPError.malformed");
  EXPECT_EQ(flow.phase(), Phase::stopped);
}

TEST_F(SSTPPPPFlowTest, FailuresAfterConfigurationCarryTheFrameCode) {
  struct Case {
    const char* what;
    sstp::Bytes frame;
    std::string outcome;
  };
  // The failure code is 100 times a protocol group plus the control code: LCP code 1 gives 301,
  // and IPCP code 1 gives 401. A control packet that does not decode gives group plus 0 (400).
  // CHAP frames and frames that do not decode give 799.
  const Case cases[] = {
      {"LCP Configure-Request", frame(ppp::lcp, 1, 3, {}), "SSTPPPPReceiveFailure(code: 301)"},
      {"LCP Terminate-Ack", frame(ppp::lcp, 6, 3, {}), "SSTPPPPReceiveFailure(code: 306)"},
      {"LCP echo too short", frame(ppp::lcp, 9, 3, {1, 2}), "SSTPPPPReceiveFailure(code: 309)"},
      {"IPCP Configure-Request", frame(ppp::ipcp, 1, 3, fromHex("0306C0000201")),
       "SSTPPPPReceiveFailure(code: 401)"},
      {"CCP Configure-Request", frame(ppp::ccp, 1, 3, {}), "SSTPPPPReceiveFailure(code: 501)"},
      {"IPv6CP Configure-Request", frame(ppp::ipv6cp, 1, 3, {}),
       "SSTPPPPReceiveFailure(code: 601)"},
      {"a new CHAP challenge", challengeFrame(), "SSTPPPPReceiveFailure(code: 799)"},
      {"frame that does not decode", {0xFF, 0x03, 0x00}, "SSTPPPPReceiveFailure(code: 799)"},
      {"control packet that does not decode",
       {0xFF, 0x03, 0x80, 0x21, 0x01},
       "SSTPPPPReceiveFailure(code: 400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    flow = rfcFlow();
    toConfigured();
    EXPECT_EQ(errorOf([&] { feed(c.frame); }), c.outcome);
    EXPECT_EQ(flow.phase(), Phase::stopped);
  }
}

TEST_F(SSTPPPPFlowTest, EchoAndTerminate) {
  toIPCP();
  // An Echo-Request received during IPCP is answered by an Echo-Reply with the same identifier. In
  // the reply the first four data bytes become zero and the rest is echoed.
  EXPECT_EQ(feed(frame(ppp::lcp, 9, 7, fromHex("AABBCCDD0102"))),
            (std::vector<std::string>{"send:FF03C0210A07000A000000000102"}));
  EXPECT_EQ(flow.phase(), Phase::ipcp);
  flow = rfcFlow();
  toConfigured();
  // A Terminate-Request while configured is answered by a Terminate-Ack and a closed action, and
  // the flow stops.
  EXPECT_EQ(feed(frame(ppp::lcp, 5, 4, {0x61})),
            (std::vector<std::string>{"send:FF03C0210604000561", "closed"}));
  EXPECT_EQ(flow.phase(), Phase::stopped);
}

TEST_F(SSTPPPPFlowTest, PhaseRules) {
  const std::string malformed = "SSTPPPPError.malformed";
  const std::string unsupported = "SSTPPPPError.unsupportedAuthentication";
  const std::string mismatch = "SSTPPPPError.authenticationMismatch";
  // Idle and stopped refuse frames; start() twice stops.
  EXPECT_EQ(errorOf([&] { feed(frame(ppp::lcp, 2, 1, {})); }), malformed);
  flow = SSTPPPPFlow();
  flow.start();
  // A second start stops the flow, and a stopped flow refuses frames.
  EXPECT_EQ(errorOf([&] { flow.start(); }), malformed);
  EXPECT_EQ(flow.phase(), Phase::stopped);
  EXPECT_EQ(errorOf([&] { feed(frame(ppp::lcp, 2, 1, {})); }), malformed);

  struct Case {
    const char* what;
    std::function<void(SSTPPPPFlowTest&)> to;
    sstp::Bytes frame;
    bool credentials;
    std::string outcome;
  };
  const auto lcp = [](SSTPPPPFlowTest& t) { t.flow.start(); };
  const auto challenge = [](SSTPPPPFlowTest& t) { t.toChallenge(); };
  const auto success = [](SSTPPPPFlowTest& t) {
    t.toChallenge();
    t.feed(challengeFrame(), true);
  };
  // Each case reaches a phase and then feeds one frame that must stop the flow. The last frame's
  // payload is 4 header bytes + 1497 bytes = 1501, one over the 1500-byte limit.
  const Case cases[] = {
      {"CHAP during LCP", lcp, challengeFrame(), true, unsupported},
      {"IPv4 during LCP", lcp, SSTPPPPFrame{ppp::ipv4, ipv4("01020304", "05060708")}.encoded(),
       false, malformed},
      {"challenge without credentials", challenge, challengeFrame(), false, unsupported},
      {"IPCP while waiting for the challenge", challenge, frame(ppp::ipcp, 1, 1, {}), true,
       unsupported},
      {"CHAP Failure", success, frame(ppp::chap, 4, 5, testing::textBytes("E=691")), false,
       mismatch},
      {"Success for another identifier", success,
       frame(ppp::chap, 3, 6, testing::textBytes(kSuccess)), false, mismatch},
      {"wrong proof", success,
       frame(ppp::chap, 3, 5, testing::textBytes(kSuccess.substr(0, 41) + "7")), false, mismatch},
      {"frame payload over 1500 bytes", success,
       SSTPPPPFrame{ppp::chap, PPPControlPacket{3, 5, sstp::Bytes(1497, 'a')}.encoded()}.encoded(),
       false, malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    flow = rfcFlow();
    c.to(*this);
    EXPECT_EQ(errorOf([&] { feed(c.frame, c.credentials); }), c.outcome);
    EXPECT_EQ(flow.phase(), Phase::stopped);
  }
}

TEST_F(SSTPPPPFlowTest, RepeatedChallengeIsAnsweredTwiceMore) {
  toChallenge();
  const auto response = feed(challengeFrame(), true);
  // Repeats of the challenge are answered with the same Response even without credentials, but
  // only twice; the third repeat fails.
  EXPECT_EQ(feed(challengeFrame()), response);
  EXPECT_EQ(feed(challengeFrame()), response);
  EXPECT_EQ(errorOf([&] { feed(challengeFrame()); }), "SSTPPPPError.authenticationMismatch");
}

TEST_F(SSTPPPPFlowTest, ServerMRUBoundsControlPackets) {
  // 0x0258 = 600.
  toChallenge(fromHex("01040258 0305C22381"));  // MRU 600
  EXPECT_EQ(flow.peerMRU(), 600);
  // A user name long enough to make the Response exceed 600 bytes.
  const SSTPPPCredentials longName(std::string(560, 'u'), "pw");
  // A 560-byte user name pushes the Response past the server's 600-byte MRU, so it is refused
  // instead of sent.
  EXPECT_EQ(errorOf([&] { flow.receive(challengeFrame(), &longName); }), "SSTPPPPError.malformed");

  flow = rfcFlow();
  // The same MRU accepts the Response built with the fixture's short credentials.
  toChallenge(fromHex("01040258 0305C22381"));
  feed(challengeFrame(), true);
  EXPECT_EQ(flow.phase(), Phase::success);
}

TEST_F(SSTPPPPFlowTest, TimeoutHookResendsThenGivesUp) {
  flow.start();
  EXPECT_EQ(describe(flow.timeout()), (std::vector<std::string>{"send:FF03C02101010004"}));
  EXPECT_EQ(describe(flow.timeout()), (std::vector<std::string>{"send:FF03C02101010004"}));
  // Unlike SSTPLCPNegotiation::timeout, which returns nullopt once it gives up, the flow throws a
  // timeout error on the third call and stops.
  EXPECT_EQ(errorOf([&] { flow.timeout(); }), "SSTPSessionError.timeout");
  EXPECT_EQ(flow.phase(), Phase::stopped);
}

}  // namespace
}  // namespace tesk
