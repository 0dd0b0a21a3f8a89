/*
 * Exercises SSTPLCPNegotiation by feeding it scripted LCP control packets and checking each reply
 * or error name and the state that follows. Negotiation reaches readyForAuthentication only when
 * both the Ack of the initial request and an acceptable peer request have been seen, in either
 * order. The tests also cover MRU bounds and Nak/Reject choices, failures that stop the
 * negotiation for good, terminate handling, an eight-packet budget and the retransmission limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SSTP/SSTPTestBytes.hpp"
#include "TeskCore/sstp/SSTPLCPNegotiation.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {
namespace {

using State = SSTPLCPNegotiation::State;
using testing::fromHex;
using testing::toHex;

// One received packet (as "code id payload" hex) and what follows: the reply's hex (code,
// identifier, payload), "" for none, or the error's name.
struct Step {
  std::string received;
  std::string outcome;
  State state;
};

// Feeds each step in order to the same negotiation. Spaces are removed from the expected outcome
// so the steps can be written as spaced hex, while the reply is flattened as code, identifier,
// payload.
void converse(SSTPLCPNegotiation& lcp, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto bytes = fromHex(steps[i].received);
    const PPPControlPacket packet{bytes[0], bytes[1], sstp::Bytes(bytes.begin() + 2, bytes.end())};
    std::string outcome;
    try {
      const auto reply = lcp.receive(packet);
      if (reply) {
        sstp::Bytes flat{reply->code, reply->identifier};
        flat.insert(flat.end(), reply->payload.begin(), reply->payload.end());
        outcome = toHex(flat);
      }
    } catch (const SSTPPPPError& e) {
      outcome = e.what();
    }
    std::string expected = steps[i].outcome;
    std::erase(expected, ' ');
    EXPECT_EQ(outcome, expected) << "step " << i;
    EXPECT_EQ(lcp.state(), steps[i].state) << "step " << i;
  }
}

const std::string kMalformed = "SSTPPPPError.malformed";
const std::string kUnsupported = "SSTPPPPError.unsupportedAuthentication";

TEST(SSTPLCPNegotiationTest, AckFirstThenPeerRequest) {
  SSTPLCPNegotiation lcp(1);
  // The initial request carries identifier 1 and no options.
  EXPECT_EQ(lcp.initialRequest(), (PPPControlPacket{1, 1, {}}));
  // The Ack for identifier 1 has no reply. The peer's request with MRU 0x0578 = 1400 and the
  // authentication option is acknowledged byte for byte, which completes the negotiation.
  converse(lcp, {{"02 01", "", State::negotiating},
                 {"01 05 01040578 0305C22381", "0205010405780305C22381",
                  State::readyForAuthentication}});
  EXPECT_EQ(lcp.peerMRU(), 1400);
  // Once the negotiation is complete, further requests are refused but the state is kept.
  converse(lcp, {{"01 06 0305C22381", kMalformed, State::readyForAuthentication}});
}

TEST(SSTPLCPNegotiationTest, PeerRequestFirstThenAck) {
  SSTPLCPNegotiation lcp(1);
  // An option of type 5 is acknowledged along with the authentication option, and with no MRU
  // option peerMRU stays at the default 1500.
  converse(lcp,
           {{"01 05 0305C22381 0506DEADBEEF", "02050305C223810506DEADBEEF", State::negotiating},
            {"02 01", "", State::readyForAuthentication}});
  EXPECT_EQ(lcp.peerMRU(), 1500);
}

TEST(SSTPLCPNegotiationTest, NaksRejectsAndRepeatedRequests) {
  SSTPLCPNegotiation lcp(1);
  // An out-of-range MRU is Naked with 0x05DC = 1500, and an unacceptable authentication option is
  // Naked with the wanted one; both can appear in one Nak. An option of type 2 makes the reply a
  // Reject listing only that option, even though the MRU and authentication are acceptable.
  converse(lcp,
           {
               {"01 01 0104023F 0305C22381", "0301010405DC", State::negotiating},  // 575
               {"01 02 010405DD 0305C22381", "0302010405DC", State::negotiating},  // 1501
               {"01 03 010405DD 0304C023", "0303010405DC0305C22381", State::negotiating},
               {"01 04 0304C023", "03040305C22381", State::negotiating},
               {"01 05 01040578 02060000000A 0305C22381", "040502060000000A", State::negotiating},
               {"01 06 01040240 0305C22381", "020601040240 0305C22381",
                State::negotiating},  // 576 accepted
           });
  // 0x0240 = 576 is the smallest MRU accepted.
  EXPECT_EQ(lcp.peerMRU(), 576);
  // The initial request's Ack never arrived, so the negotiation is still open and a later
  // acknowledged request replaces the MRU.
  converse(lcp, {{"01 07 010405DC 0305C22381", "0207010405DC0305C22381", State::negotiating}});
  EXPECT_EQ(lcp.peerMRU(), 1500);
}

TEST(SSTPLCPNegotiationTest, RejectLeavesTheMRUUnchanged) {
  SSTPLCPNegotiation lcp(1);
  converse(lcp,
           {{"01 01 01040578 02060000000A 0305C22381", "040102060000000A", State::negotiating}});
  // A request answered by Reject does not apply its MRU of 1400.
  EXPECT_EQ(lcp.peerMRU(), 1500);
}

TEST(SSTPLCPNegotiationTest, FailuresStopTheNegotiation) {
  struct Case {
    const char* what;
    std::string received;
    std::string error;
  };
  const Case cases[] = {
      {"CHAP with MD5", "01 01 0305C22305", kUnsupported},
      {"no authentication option", "01 01 01040578", kUnsupported},
      {"two MRU options", "01 01 01040578 01040578 0305C22381", kMalformed},
      {"MRU of length 5", "01 01 0105057800 0305C22381", kMalformed},
      {"magic number of length 4", "01 01 05040000 0305C22381", kMalformed},
      {"trailing single byte", "01 01 0305C22381 07", kMalformed},
      {"Ack with a payload", "02 01 01040578", kMalformed},
      {"Nak of the empty request", "03 01 010405DC", kUnsupported},
      {"Reject of the empty request", "04 01 0506DEADBEEF", kUnsupported},
      {"Echo-Request while negotiating", "09 01 00000000", kMalformed},
      {"Terminate-Ack", "06 01", kMalformed},
      {"unknown code", "0E 01", kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SSTPLCPNegotiation lcp(1);
    // Each failure is fed after the Ack, so the error comes from the case's packet and not from
    // the initial state. A Nak or Reject of the empty initial request is reported as unsupported
    // authentication.
    converse(lcp, {{"02 01", "", State::negotiating}, {c.received, c.error, State::stopped}});
    // A stopped negotiation refuses everything and changes nothing.
    converse(lcp, {{"01 09 0305C22381", kMalformed, State::stopped}});
  }
}

TEST(SSTPLCPNegotiationTest, TerminateRequestIsAcknowledged) {
  SSTPLCPNegotiation lcp(1);
  // The Terminate-Ack echoes the identifier and data, and the negotiation stops.
  converse(lcp, {{"05 2A 6279", "062A6279", State::stopped}});
}

TEST(SSTPLCPNegotiationTest, BudgetOfEightPackets) {
  SSTPLCPNegotiation lcp(1);
  std::vector<Step> steps;
  // Ignored: an Ack for another identifier does not count.
  steps.push_back({"02 02", "", State::negotiating});
  for (int i = 0; i < 8; ++i)
    steps.push_back({"01 10 0304C023", "03100305C22381", State::negotiating});
  steps.push_back({"02 02", "", State::negotiating});
  // The ninth counted packet is refused and stops the negotiation.
  steps.push_back({"01 10 0304C023", kMalformed, State::stopped});
  converse(lcp, steps);
}

TEST(SSTPLCPNegotiationTest, RetransmissionsEndAfterTwo) {
  SSTPLCPNegotiation lcp(1);
  EXPECT_EQ(lcp.timeout(), lcp.initialRequest());
  EXPECT_EQ(lcp.timeout(), lcp.initialRequest());
  // After two retransmissions timeout() gives nullopt and the negotiation stops.
  EXPECT_EQ(lcp.timeout(), std::nullopt);
  EXPECT_EQ(lcp.state(), State::stopped);
}

}  // namespace
}  // namespace tesk
