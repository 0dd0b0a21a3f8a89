// libFuzzer target: the client's PPP flow driven through every phase. The input is a script of
// steps; one kind of step plays the server's right next move (so LCP, MS-CHAPv2 with a valid
// Success, the binding hand-off and IPCP are reached), the others feed raw or damaged frames,
// time-outs, outbound packets and out-of-turn calls. Whatever fails must leave the flow stopped.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SSTP/SSTPTestBytes.hpp"
#include "TeskCore/sstp/MSCHAPv2Crypto.hpp"
#include "TeskCore/sstp/SSTPPPCredentials.hpp"
#include "TeskCore/sstp/SSTPPPPFlow.hpp"
#include "TeskCore/sstp/SSTPPPPFrame.hpp"
#include "TeskSupport/Crypto.hpp"

using namespace tesk;

namespace {

constexpr const char* kUser = "CORP\\fuzz";
constexpr const char* kPassword = "pässwörd😀";
// The address the server's Nak gives the client (the first option of its request), in hex.
constexpr const char* kOwn = "0A000002";
constexpr std::array<std::uint8_t, 16> kPeerChallenge{1, 2,  3,  4,  5,  6,  7,  8,
                                                      9, 10, 11, 12, 13, 14, 15, 16};

class Script {
 public:
  explicit Script(sstp::ByteView in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }
  std::uint8_t byte() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  sstp::Bytes bytes(std::size_t count) {
    const std::size_t take = std::min(count, in_.size() - std::min(pos_, in_.size()));
    sstp::Bytes out(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                    in_.begin() + static_cast<std::ptrdiff_t>(pos_ + take));
    pos_ += take;
    return out;
  }

 private:
  sstp::ByteView in_;
  std::size_t pos_ = 0;
};

sstp::Bytes frame(std::uint16_t protocol, std::uint8_t code, std::uint8_t id,
                  const sstp::Bytes& payload) {
  return SSTPPPPFrame{protocol, PPPControlPacket{code, id, payload}.encoded()}.encoded();
}

// What the flow last sent per protocol, so the server's answers can refer to it.
struct Sent {
  std::optional<PPPControlPacket> lcpRequest;
  std::optional<PPPControlPacket> ipcpRequest;
  std::optional<sstp::Bytes> challengeValue;
  std::uint8_t challengeID = 0;

  // The flow's own frames always decode: a failure here is a finding.
  void note(const std::vector<SSTPPPPAction>& actions) {
    for (const auto& action : actions) {
      if (action.kind != SSTPPPPAction::Kind::send) continue;
      SSTPPPPFrame decoded;
      PPPControlPacket packet;
      try {
        decoded = SSTPPPPFrame::decode(action.data);
        if (decoded.protocolID == ppp::ipv4) continue;
        packet = PPPControlPacket::decode(decoded.payload);
      } catch (const std::exception&) {
        __builtin_trap();
      }
      if (packet.code != 1) continue;
      if (decoded.protocolID == ppp::lcp) lcpRequest = packet;
      if (decoded.protocolID == ppp::ipcp) ipcpRequest = packet;
    }
  }
};

std::string upperHex(sstp::ByteView bytes) {
  std::string out = crypto::hexLower(bytes);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The frames a well-behaved server sends next for the flow's phase.
std::vector<sstp::Bytes> serverStep(const SSTPPPPFlow& flow, Sent& sent, Script& script) {
  const std::uint8_t variant = script.byte();
  switch (flow.phase()) {
    case SSTPPPPFlow::Phase::lcp: {
      std::vector<sstp::Bytes> out;
      if (sent.lcpRequest)
        out.push_back(frame(ppp::lcp, 2, sent.lcpRequest->identifier, sent.lcpRequest->payload));
      sstp::Bytes options{0x03, 0x05, 0xC2, 0x23, 0x81};
      if (variant & 1)
        options.insert(options.end(), {0x01, 0x04, 0x05, static_cast<std::uint8_t>(variant)});
      if (variant & 2) options.insert(options.end(), {0x05, 0x06, 0x12, 0x34, 0x56, variant});
      out.push_back(frame(ppp::lcp, 1, variant, options));
      return out;
    }
    case SSTPPPPFlow::Phase::challenge: {
      sstp::Bytes value = script.bytes(16);
      value.resize(16, variant);
      sent.challengeValue = value;
      sent.challengeID = variant;
      sstp::Bytes payload{16};
      payload.insert(payload.end(), value.begin(), value.end());
      payload.insert(payload.end(), {'s', 'r', 'v'});
      return {frame(ppp::chap, 1, variant, payload)};
    }
    case SSTPPPPFlow::Phase::success: {
      if (!sent.challengeValue) return {};
      const auto proof =
          MSCHAPv2Crypto::generate(kUser, kPassword, *sent.challengeValue, kPeerChallenge);
      const std::string text = "S=" + upperHex(proof.authenticatorProof.bytes()) + " M=ok";
      return {frame(ppp::chap, 3, sent.challengeID, sstp::Bytes(text.begin(), text.end()))};
    }
    case SSTPPPPFlow::Phase::ipcp: {
      if (!sent.ipcpRequest) return {};
      const auto& request = *sent.ipcpRequest;
      // A request still asking for 0.0.0.0 is Nak'ed with addresses; else acknowledged, and
      // the server's own request follows.
      bool zero = false;
      for (std::size_t i = 0; i + 6 <= request.payload.size(); i += 6)
        zero |= request.payload[i + 2] == 0 && request.payload[i + 3] == 0;
      if (zero) {
        sstp::Bytes nak;
        for (std::size_t i = 0; i + 6 <= request.payload.size(); i += 6)
          nak.insert(nak.end(),
                     {request.payload[i], 6, 10, 0, 0, static_cast<std::uint8_t>(2 + i)});
        if (variant & 1) return {frame(ppp::ipcp, 4, request.identifier, {0x83, 6, 10, 0, 0, 3})};
        return {frame(ppp::ipcp, 3, request.identifier, nak)};
      }
      return {frame(ppp::ipcp, 2, request.identifier, request.payload),
              frame(ppp::ipcp, 1, variant, {0x03, 0x06, 10, 0, 0, 1})};
    }
    case SSTPPPPFlow::Phase::configured:
      if (variant & 1) return {frame(ppp::lcp, 9, variant, {0x12, 0x34, 0x56, 0x78, 'e'})};
      return {SSTPPPPFrame{ppp::ipv4, testing::ipv4Packet("C0000201", kOwn, 17, 20u + variant)}
                  .encoded()};
    default:
      return {};
  }
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script(sstp::ByteView(data, size));
  const SSTPPPCredentials credentials(kUser, kPassword);
  SSTPPPPFlow flow([] { return kPeerChallenge; });
  Sent sent;
  try {
    sent.note(flow.start());
  } catch (const std::exception&) {
    __builtin_trap();  // a new flow always starts
  }
  // Runs one call; a failure must leave the flow stopped.
  auto attempt = [&](auto&& call) {
    try {
      call();
    } catch (const std::exception&) {
      check(flow.phase() == SSTPPPPFlow::Phase::stopped);
    }
  };
  for (int steps = 0; !script.done() && steps < 64; ++steps) {
    switch (script.byte() % 8) {
      case 0:
      case 1:  // the server's right move, the most common step
        for (const auto& f : serverStep(flow, sent, script))
          attempt([&] { sent.note(flow.receive(f, &credentials)); });
        if (flow.phase() == SSTPPPPFlow::Phase::binding)
          attempt([&] { sent.note(flow.bindingSent()); });
        break;
      case 2: {  // the server's move with one byte changed
        auto frames = serverStep(flow, sent, script);
        const std::uint8_t at = script.byte(), to = script.byte();
        for (auto& f : frames) {
          if (!f.empty()) f[at % f.size()] = to;
          attempt([&] { sent.note(flow.receive(f, &credentials)); });
        }
        break;
      }
      case 3: {  // a raw frame
        const std::size_t length = script.byte();
        const auto f = script.bytes(length);
        attempt([&] { sent.note(flow.receive(f, (length & 1) ? &credentials : nullptr)); });
        break;
      }
      case 4:
        attempt([&] { sent.note(flow.timeout()); });
        break;
      case 5: {
        const std::uint8_t variant = script.byte();
        const auto packet = (variant & 1)
                                ? script.bytes(variant)
                                : testing::ipv4Packet(kOwn, "C0000201", 17, 20u + variant);
        attempt([&] { (void)flow.outboundIPv4(packet); });
        break;
      }
      case 6:
        attempt([&] { sent.note(flow.bindingSent()); });
        break;
      case 7:
        if (script.byte() == 0xFF) {
          flow.stop();
          check(flow.phase() == SSTPPPPFlow::Phase::stopped);
        } else {
          attempt([&] { sent.note(flow.start()); });
        }
        break;
    }
  }
  return 0;
}
