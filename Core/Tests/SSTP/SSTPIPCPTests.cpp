/*
 * Drives SSTPIPCP through scripted conversations in which each Step gives a received packet, the
 * expected reply or error name, and the state afterwards. converse feeds the steps in order to one
 * object, so each step sees the state the earlier ones left behind. The cases cover a Nak-then-Ack
 * negotiation, a peer request that arrives first, rejected and equal DNS options, and a table of
 * failures that leave the object stopped with no configuration. They also cover terminate
 * handling, identifier wraparound, a packet budget and the retransmission limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SSTP/SSTPTestBytes.hpp"
#include "TeskCore/sstp/SSTPIPCP.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {
namespace {

using State = SSTPIPCP::State;
using testing::fromHex;
using testing::toHex;

// One scripted exchange; received must hold at least the code and identifier bytes, because
// converse reads bytes[0] and bytes[1] without checking.
struct Step {
  std::string received;  // "code id payload" hex
  std::string outcome;   // reply hex, "" for none, or the error's name
  State state;
};

// Splits each received hex string into code, identifier and payload, then flattens any reply back
// into the same layout so it can be compared as hex. A step with no reply leaves outcome empty,
// and an SSTPPPPError becomes its name. Both the outcome and the state are checked at every step,
// and failures do not stop the loop.
void converse(SSTPIPCP& ipcp, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto bytes = fromHex(steps[i].received);
    const PPPControlPacket packet{bytes[0], bytes[1], sstp::Bytes(bytes.begin() + 2, bytes.end())};
    std::string outcome;
    try {
      if (const auto reply = ipcp.receive(packet)) {
        sstp::Bytes flat{reply->code, reply->identifier};
        flat.insert(flat.end(), reply->payload.begin(), reply->payload.end());
        outcome = toHex(flat);
      }
    } catch (const SSTPPPPError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, steps[i].outcome) << "step " << i;
    EXPECT_EQ(ipcp.state(), steps[i].state) << "step " << i;
  }
}

// The keys are 32 bytes of value 7. The default identifier 32 is 0x20, which is why the Nak and
// Ack steps below answer identifier 20 and the revised requests use 21.
SSTPIPCP fresh(std::uint8_t identifier = 32) {
  return SSTPIPCP(SSTPAuthenticatedKeys{platform::SecretBytes(sstp::Bytes(32, 7))}, identifier);
}

const std::string kMalformed = "SSTPPPPError.malformed";
// A Nak for the first request (identifier 0x20) carrying values for all three options; kRevised is
// the Configure-Request the object is expected to send next, with identifier 0x21 and the same
// values.
const std::string kNak = "03 20 0306C000020A 8106C6336401 8306C6336402";
const std::string kRevised = "0121 0306C000020A 8106C6336401 8306C6336402";

// toHex output has no spaces, so the spaced constants must be compacted before they are compared
// with replies.
std::string compact(std::string hex) {
  std::erase(hex, ' ');
  return hex;
}

TEST(SSTPIPCPTest, NakAckAndPeerRequestGiveTheConfiguration) {
  auto ipcp = fresh();
  // The first request has identifier 0x20 and zero values in three options; length 0x0016 = 22 = 4
  // header bytes + 3 options × 6 bytes.
  EXPECT_EQ(toHex(ipcp.request().encoded()), "01200016030600000000810600000000830600000000");
  // The Ack of the revised request alone does not finish the negotiation; the state becomes ready
  // only once the peer's own request has been acknowledged too.
  converse(ipcp, {
                     {kNak, compact(kRevised), State::negotiating},
                     {"02 21 0306C000020A 8106C6336401 8306C6336402", "", State::negotiating},
                     {"01 07 0306C0000201", "02070306C0000201", State::ready},
                 });
  EXPECT_EQ(ipcp.configuration(),
            (SSTPIPCP::Configuration{"192.0.2.10", "192.0.2.1", {"198.51.100.1", "198.51.100.2"}}));
  // Once the object is ready, another peer request is refused as malformed, but the state and the
  // configuration stay as they were.
  converse(ipcp, {{"01 08 0306C0000201", kMalformed, State::ready}});
  EXPECT_EQ(::testing::PrintToString(*ipcp.configuration()), "SSTPIPCP.Configuration(redacted)");
}

// A peer request with an option of type 2 is answered by a Reject that lists only that option
// under the same identifier. A Reject of the secondary DNS option yields a request with identifier
// 0x21 that drops that option and keeps the zero values. The Nak then leads to identifier 0x22,
// and its Ack completes the negotiation with a single DNS server.
TEST(SSTPIPCPTest, PeerRequestFirstAndRejectedSecondaryDNS) {
  auto ipcp = fresh();
  converse(ipcp, {
                     {"01 01 0306C0000201 02060000000A", "040102060000000A", State::negotiating},
                     {"01 02 0306C0000201", "02020306C0000201", State::negotiating},
                     {"04 20 830600000000", "0121030600000000810600000000", State::negotiating},
                     {"03 21 0306C000020A 8106C6336401", "01220306C000020A8106C6336401",
                      State::negotiating},
                     {"02 22 0306C000020A 8106C6336401", "", State::ready},
                 });
  EXPECT_EQ(ipcp.configuration(),
            (SSTPIPCP::Configuration{"192.0.2.10", "192.0.2.1", {"198.51.100.1"}}));
}

// When the Nak gives both DNS options the same value, the revised request still carries both, but
// the configuration keeps that server only once.
TEST(SSTPIPCPTest, EqualDNSServersGiveOne) {
  auto ipcp = fresh();
  converse(ipcp, {
                     {"03 20 0306C000020A 8106C6336401 8306C6336401",
                      "01210306C000020A8106C63364018306C6336401", State::negotiating},
                     {"02 21 0306C000020A 8106C6336401 8306C6336401", "", State::negotiating},
                     {"01 09 0306C0000201", "02090306C0000201", State::ready},
                 });
  EXPECT_EQ(ipcp.configuration()->dns, (std::vector<std::string>{"198.51.100.1"}));
}

TEST(SSTPIPCPTest, FailuresStopTheNegotiation) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // In the case where the server claims the client's address, the server's request for the address
  // the Nak assigned is still acknowledged. The failure appears only when the Ack of the client's
  // request arrives.
  const Case cases[] = {
      {"Ack of the all-zero request",
       {{"02 20 030600000000 810600000000 830600000000", kMalformed, State::stopped}}},
      {"Nak of 127.0.0.1", {{"03 20 03067F000001", kMalformed, State::stopped}}},
      {"Nak of 169.254.1.1", {{"03 20 0306A9FE0101", kMalformed, State::stopped}}},
      {"Nak of 224.0.0.1", {{"03 20 0306E0000001", kMalformed, State::stopped}}},
      {"Nak of 0.0.0.0", {{"03 20 030600000000", kMalformed, State::stopped}}},
      {"Nak for type 2", {{"03 20 02060000000A", kMalformed, State::stopped}}},
      {"empty Nak", {{"03 20", kMalformed, State::stopped}}},
      {"Nak option of length 5", {{"03 20 0305C00002", kMalformed, State::stopped}}},
      {"Reject of the IP-Address", {{"04 20 030600000000", kMalformed, State::stopped}}},
      {"Reject of the secondary with another value",
       {{"04 20 8306C6336402", kMalformed, State::stopped}}},
      {"server request without options", {{"01 01", kMalformed, State::stopped}}},
      {"server request with a loopback address",
       {{"01 01 03067F000001", kMalformed, State::stopped}}},
      {"server claims the client's address",
       {{kNak, compact(kRevised), State::negotiating},
        {"01 05 0306C000020A", "02050306C000020A", State::negotiating},
        {"02 21 0306C000020A 8106C6336401 8306C6336402", kMalformed, State::stopped}}},
      {"Ack that differs from the request", {{"02 20 030600000000", kMalformed, State::stopped}}},
      {"unknown code", {{"07 01", kMalformed, State::stopped}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ipcp = fresh();
    converse(ipcp, c.steps);
    // No failure case leaves a partial configuration behind.
    EXPECT_EQ(ipcp.configuration(), std::nullopt);
    // A stopped object refuses even a well-formed peer request and stays stopped.
    converse(ipcp, {{"01 09 0306C0000201", kMalformed, State::stopped}});
  }
}

TEST(SSTPIPCPTest, TerminateRequestIsAcknowledged) {
  auto ipcp = fresh();
  // A Terminate-Request is answered by a Terminate-Ack that echoes its identifier and data, and
  // the object stops.
  converse(ipcp, {{"05 04 AA", "0604AA", State::stopped}});
}

TEST(SSTPIPCPTest, RevisingIdentifier255GivesZero) {
  // The Nak for identifier 0xFF carries only the address, so the revised request wraps to
  // identifier 0 and keeps zero values for the other two options.
  auto ipcp = fresh(255);
  converse(ipcp, {{"03 FF 0306C000020A", "01000306C000020A810600000000830600000000",
                   State::negotiating}});
}

TEST(SSTPIPCPTest, BudgetOfTwelvePackets) {
  auto ipcp = fresh();
  std::vector<Step> steps;
  // This Ack has an identifier the object did not send; it gets no reply, changes no state and
  // does not use up the budget.
  steps.push_back({"02 99", "", State::negotiating});  // other identifier: not counted
  for (int i = 0; i < 12; ++i)
    steps.push_back({"01 01 0306C0000201 02060000000A", "040102060000000A", State::negotiating});
  // The thirteenth counted packet is refused even though it is well formed.
  steps.push_back({"01 01 0306C0000201", kMalformed, State::stopped});
  converse(ipcp, steps);
}

TEST(SSTPIPCPTest, RetransmissionsEndAfterTwo) {
  auto ipcp = fresh();
  // timeout() returns the same request twice, then nullopt, and the object stops at that point.
  const auto request = ipcp.request();
  EXPECT_EQ(ipcp.timeout(), request);
  EXPECT_EQ(ipcp.timeout(), request);
  EXPECT_EQ(ipcp.timeout(), std::nullopt);
  EXPECT_EQ(ipcp.state(), State::stopped);
}

}  // namespace
}  // namespace tesk
