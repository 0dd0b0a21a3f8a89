/*
 * Runs the client side of PPP over SSTP as a phase machine: idle, lcp, challenge, success,
 * binding, ipcp, configured, stopped. `start` sends the LCP request, and `receive` decodes each
 * frame, hands it to the LCP, MS-CHAPv2 or IPCP step of the current phase and returns actions for
 * the caller to perform. After authentication the caller must call `bindingSent` before IPCP
 * starts. Errors from `start`, `receive`, `bindingSent`, `timeout` and `outboundIPv4` stop the
 * flow, which then refuses further frames.
 */
#include "TeskCore/sstp/SSTPPPPFlow.hpp"

#include <ostream>

#include "TeskCore/sstp/MSCHAPv2Challenge.hpp"
#include "TeskCore/sstp/MSCHAPv2Packets.hpp"
#include "TeskCore/sstp/SSTPIPv4.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPPPPReceiveFailure.hpp"
#include "TeskCore/sstp/SSTPSessionError.hpp"

namespace tesk {

namespace {

[[noreturn]] void malformed() {
  throw SSTPPPPError(SSTPPPPError::malformed);
}

// The code of a frame that broke a configured link.
int failureCode(sstp::ByteView frame) {
  SSTPPPPFrame decoded;
  try {
    decoded = SSTPPPPFrame::decode(frame);
  } catch (const SSTPPPPError&) {
    return 799;
  }
  if (decoded.protocolID == ppp::ipv4) return 701;
  int code = 0;
  try {
    code = PPPControlPacket::decode(decoded.payload).code;
  } catch (const SSTPPPPError&) {
    code = 0;
  }
  switch (decoded.protocolID) {
    case ppp::ipcp:
      return 400 + code;
    case ppp::ipv6cp:
      return 600 + code;
    case ppp::ccp:
      return 500 + code;
    case ppp::lcp:
      return 300 + code;
    default:
      return 799;
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const SSTPPPPAction&) {
  return os << "SSTPPPPAction(redacted)";
}

SSTPPPPFlow::SSTPPPPFlow(PeerChallenge peerChallenge) : peerChallenge_(std::move(peerChallenge)) {
  // Without a supplied generator, each authentication uses a random peer challenge.
  if (!peerChallenge_) peerChallenge_ = [] { return MSCHAPv2Crypto::randomPeerChallenge(); };
}

std::optional<SSTPIPCP::Configuration> SSTPPPPFlow::configuration() const {
  if (!ipcp_) return std::nullopt;
  return ipcp_->configuration();
}

SSTPPPPAction SSTPPPPFlow::send(sstp::Bytes frame) {
  return SSTPPPPAction{SSTPPPPAction::Kind::send, std::move(frame), {}, {}};
}

sstp::Bytes SSTPPPPFlow::control(const PPPControlPacket& packet, std::uint16_t protocolID) const {
  auto encoded = packet.encoded();
  // Refuses any control packet larger than the MRU the peer asked for (1500 when it named none).
  if (encoded.size() > static_cast<std::size_t>(lcp_.peerMRU())) malformed();
  return SSTPPPPFrame{protocolID, std::move(encoded)}.encoded();
}

std::vector<SSTPPPPAction> SSTPPPPFlow::start() {
  if (phase_ != Phase::idle) {
    stop();
    malformed();
  }
  phase_ = Phase::lcp;
  return {send(control(lcp_.initialRequest(), ppp::lcp))};
}

std::vector<SSTPPPPAction> SSTPPPPFlow::receive(sstp::ByteView frame,
                                                const SSTPPPCredentials* credentials) {
  const Phase phaseBefore = phase_;
  try {
    return receiveFrame(frame, credentials);
  } catch (const SSTPPPPError& error) {
    stop();
    // A rule broken after configuration is reported as an SSTPPPPReceiveFailure carrying the
    // frame's code instead of the plain error; earlier phases rethrow as is.
    if (error.kind() == SSTPPPPError::malformed && phaseBefore == Phase::configured)
      throw SSTPPPPReceiveFailure(failureCode(frame));
    throw;
  } catch (...) {
    stop();
    throw;
  }
}

std::vector<SSTPPPPAction> SSTPPPPFlow::receiveFrame(sstp::ByteView bytes,
                                                     const SSTPPPCredentials* credentials) {
  using Kind = SSTPPPPAction::Kind;
  if (phase_ == Phase::idle || phase_ == Phase::stopped) malformed();
  const auto frame = SSTPPPPFrame::decode(bytes);

  if (frame.protocolID == ppp::ipv4) {
    if (phase_ != Phase::configured) malformed();
    const auto configuration = ipcp_ ? ipcp_->configuration() : std::nullopt;
    if (!configuration) malformed();
    try {
      SSTPIPv4::validate(frame.payload, 1500, std::nullopt, configuration->address, true);
    } catch (const SSTPPPPError&) {
      // Returned from inside this try, so an inbound packet with a bad checksum, a wrong
      // destination or any other failed check is dropped without stopping the flow.
      return {};  // a packet that fails the checks is dropped
    }
    return {SSTPPPPAction{Kind::ipv4, frame.payload, {}, {}}};
  }

  if (frame.payload.size() > 1500) malformed();
  const auto packet = PPPControlPacket::decode(frame.payload);

  // Once LCP is done, only Echo-Requests and Terminate-Requests are accepted on LCP.
  if (frame.protocolID == ppp::lcp && phase_ != Phase::lcp) {
    if (packet.code == 9 && packet.payload.size() >= 4) {
      // The reply zeroes the first four data bytes, where the magic number sits, and echoes the
      // rest.
      PPPControlPacket reply{10, packet.identifier, {0, 0, 0, 0}};
      reply.payload.insert(reply.payload.end(), packet.payload.begin() + 4, packet.payload.end());
      return {send(control(reply, ppp::lcp))};
    }
    if (packet.code == 5) {
      auto ack = control(PPPControlPacket{6, packet.identifier, packet.payload}, ppp::lcp);
      stop();
      return {send(std::move(ack)), SSTPPPPAction{Kind::closed, {}, {}, {}}};
    }
    malformed();
  }

  switch (phase_) {
    case Phase::lcp: {
      if (frame.protocolID != ppp::lcp) throw SSTPPPPError(SSTPPPPError::unsupportedAuthentication);
      const auto reply = lcp_.receive(packet);
      std::vector<SSTPPPPAction> actions;
      if (reply) actions.push_back(send(control(*reply, ppp::lcp)));
      if (lcp_.state() == SSTPLCPNegotiation::State::stopped) {
        stop();
        actions.push_back(SSTPPPPAction{Kind::closed, {}, {}, {}});
        return actions;
      }
      if (lcp_.state() == SSTPLCPNegotiation::State::readyForAuthentication)
        phase_ = Phase::challenge;
      return actions;
    }
    case Phase::challenge: {
      if (frame.protocolID != ppp::chap || !credentials)
        throw SSTPPPPError(SSTPPPPError::unsupportedAuthentication);
      const auto challenge = MSCHAPv2Challenge::decode(packet);
      const auto peer = peerChallenge_();
      auto proof = MSCHAPv2Crypto::generate(credentials->username(), credentials->secret(),
                                            challenge.value, peer);
      const auto response = MSCHAPv2Packets::response(
          challenge.identifier, peer, proof.ntResponse.bytes(), credentials->username());
      auto responseFrame = control(response, ppp::chap);
      // The challenge, response and proof are kept so a repeated challenge can be answered and the
      // server's success message verified.
      proof_ = std::move(proof);
      challenge_ = packet;
      response_ = responseFrame;
      challengeTransmissions_ = 1;
      phase_ = Phase::success;
      return {send(std::move(responseFrame))};
    }
    case Phase::success: {
      if (frame.protocolID != ppp::chap || !challenge_ || !proof_) malformed();
      // An identical challenge means the response was lost: it is resent at most twice (counter
      // 1→2→3); after that the same packet goes to `verifyServerSuccess`.
      if (packet == *challenge_ && response_ && challengeTransmissions_ <= 2) {
        ++challengeTransmissions_;
        return {send(*response_)};
      }
      // The keys from the verified success message seed IPCP and go to the caller in the action.
      auto keys = proof_->verifyServerSuccess(packet, challenge_->identifier);
      proof_.reset();
      challenge_.reset();
      response_.reset();
      ipcp_.emplace(keys, 32);
      phase_ = Phase::binding;
      return {SSTPPPPAction{Kind::authenticateBinding, {}, std::move(keys), {}}};
    }
    case Phase::binding:
    case Phase::configured:
      // Any non-LCP control frame here breaks the rules: binding waits for `bindingSent`, and a
      // configured link carries only IPv4 and LCP.
      malformed();
    case Phase::ipcp: {
      if (frame.protocolID != ppp::ipcp) malformed();
      if (!ipcp_) return {};
      const auto reply = ipcp_->receive(packet);
      std::vector<SSTPPPPAction> actions;
      if (reply) actions.push_back(send(control(*reply, ppp::ipcp)));
      if (ipcp_->state() == SSTPIPCP::State::stopped) {
        stop();
        actions.push_back(SSTPPPPAction{Kind::closed, {}, {}, {}});
        return actions;
      }
      // The first time IPCP yields a configuration, the flow reports it once and moves to
      // configured.
      if (auto configuration = ipcp_->configuration()) {
        phase_ = Phase::configured;
        actions.push_back(SSTPPPPAction{Kind::configured, {}, {}, *configuration});
      }
      return actions;
    }
    case Phase::idle:
    case Phase::stopped:
      break;
  }
  malformed();
}

std::vector<SSTPPPPAction> SSTPPPPFlow::bindingSent() {
  if (phase_ != Phase::binding || !ipcp_) {
    stop();
    malformed();
  }
  phase_ = Phase::ipcp;
  return {send(control(ipcp_->request(), ppp::ipcp))};
}

std::vector<SSTPPPPAction> SSTPPPPFlow::timeout() {
  std::optional<PPPControlPacket> packet;
  std::uint16_t protocolID = ppp::lcp;
  // Only the lcp and ipcp phases retransmit; a timeout in any other phase, or once the negotiation
  // gives up, stops the flow with a session timeout.
  if (phase_ == Phase::lcp) {
    packet = lcp_.timeout();
  } else if (phase_ == Phase::ipcp && ipcp_) {
    packet = ipcp_->timeout();
    protocolID = ppp::ipcp;
  }
  if (!packet) {
    stop();
    throw SSTPSessionError(SSTPSessionError::timeout);
  }
  return {send(control(*packet, protocolID))};
}

sstp::Bytes SSTPPPPFlow::outboundIPv4(sstp::ByteView packet) {
  try {
    const auto configuration = this->configuration();
    if (phase_ != Phase::configured || !configuration) malformed();
    // Unlike inbound packets, an outbound packet must come from the assigned address and fit the
    // peer's MRU; its checksum is not checked, and a failure stops the flow instead of dropping
    // the packet.
    SSTPIPv4::validate(packet, lcp_.peerMRU(), configuration->address, std::nullopt, false);
    return SSTPPPPFrame{ppp::ipv4, sstp::Bytes(packet.begin(), packet.end())}.encoded();
  } catch (...) {
    stop();
    throw;
  }
}

void SSTPPPPFlow::stop() {
  // Clears the LCP acknowledgements, the IPCP machine and the stored challenge, response and
  // proof; afterwards `receiveFrame` refuses every frame.
  phase_ = Phase::stopped;
  lcp_.stop();
  ipcp_.reset();
  proof_.reset();
  challenge_.reset();
  response_.reset();
}

}  // namespace tesk
