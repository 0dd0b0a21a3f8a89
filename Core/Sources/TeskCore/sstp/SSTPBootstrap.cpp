/*
 * Drives one SSTP session's setup from TLS to PPP. The first event must be the TLS ready event
 * carrying the server certificate; the machine stores it and answers with the HTTPS request.
 * `http_` then parses the reply until it is complete, and the machine sends the Call Connect
 * Request. After that, `stream_` cuts packets from each chunk: the first packet must be the Call
 * Connect Acknowledge, and later packets are PPP data or echo requests. `receive` and
 * `authenticationCompleted` stop the machine on any exception, and the certificate and nonce are
 * kept only until Call Connected is built.
 */
#include "TeskCore/sstp/SSTPBootstrap.hpp"

#include <ostream>

#include "TeskCore/sstp/SSTPHTTPSRequest.hpp"
#include "TeskCore/sstp/SSTPSessionError.hpp"

namespace tesk {

namespace {

[[noreturn]] void unexpected() {
  throw SSTPSessionError(SSTPSessionError::unexpectedMessage);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const SSTPBootstrapAction&) {
  return os << "SSTPBootstrapAction(redacted)";
}

SSTPBootstrap::SSTPBootstrap(std::string_view host, std::uint16_t port)
    : request_(SSTPHTTPSRequest::make(host, port)) {}

sstp::Bytes SSTPBootstrap::callConnectRequest() {
  return SSTPPacket::control(SSTPMessage::connectRequest, {{1, {0x00, 0x01}}}).encoded();
}

std::vector<SSTPBootstrapAction> SSTPBootstrap::receive(const SSTPTLSEvent& event) {
  // A stopped machine reports closed, not unexpectedMessage, for every event.
  if (phase_ == Phase::stopped) throw SSTPSessionError(SSTPSessionError::closed);
  try {
    return handle(event);
  } catch (...) {
    // Stopping before the rethrow drops the certificate and binding request and makes the failure
    // final.
    stop();
    throw;
  }
}

std::vector<SSTPBootstrapAction> SSTPBootstrap::handle(const SSTPTLSEvent& event) {
  using Kind = SSTPBootstrapAction::Kind;
  const bool ready = event.kind == SSTPTLSEvent::Kind::ready;
  if (phase_ == Phase::tls) {
    // Only a ready event carrying 1 to 65536 bytes of certificate is accepted here.
    if (!ready || event.data.empty() || event.data.size() > 65536) unexpected();
    certificate_ = event.data;
    phase_ = Phase::http;
    return {{Kind::send, request_}};
  }
  if (ready) unexpected();
  if (phase_ == Phase::http) {
    auto rest = http_.receive(event.data);
    // nullopt means the response is still incomplete: there is nothing to do yet.
    if (!rest) return {};
    // Bytes left after the response are rejected, so the packet decoder starts empty.
    if (!rest->empty()) unexpected();
    phase_ = Phase::connectAck;
    return {{Kind::send, callConnectRequest()}};
  }
  std::vector<SSTPBootstrapAction> actions;
  // A chunk may hold several packets, or part of one that `stream_` keeps for the next chunk. Once
  // the acknowledge moves the phase to ppp, later packets of the same chunk take the PPP path.
  for (const auto& packet : stream_.append(event.data)) handlePacket(packet, actions);
  return actions;
}

void SSTPBootstrap::handlePacket(const SSTPPacket& packet,
                                 std::vector<SSTPBootstrapAction>& actions) {
  using Kind = SSTPBootstrapAction::Kind;
  if (phase_ == Phase::connectAck) {
    // decode throws for anything but an acknowledge with a SHA-256 binding request; `receive` then
    // stops the machine.
    binding_ = SSTPBindingRequest::decode(packet);
    phase_ = Phase::ppp;
    actions.push_back({Kind::startPPP, {}});
    return;
  }
  if (!packet.isControl) {
    // Empty data packets are refused, so ppp actions never carry an empty frame.
    if (packet.payload.empty()) unexpected();
    actions.push_back({Kind::ppp, packet.payload});
    return;
  }
  // Any other control message, or an echo request with attributes, stops the machine.
  if (packet.message == SSTPMessage::echoRequest && packet.attributes.empty()) {
    actions.push_back({Kind::send, SSTPPacket::control(SSTPMessage::echoResponse).encoded()});
    return;
  }
  unexpected();
}

sstp::Bytes SSTPBootstrap::encapsulatePPP(sstp::ByteView frame) const {
  // This method is const, so a failure here leaves the phase unchanged.
  if (phase_ != Phase::ppp || frame.empty()) unexpected();
  return SSTPPacket::data(sstp::Bytes(frame.begin(), frame.end())).encoded();
}

sstp::Bytes SSTPBootstrap::authenticationCompleted(const SSTPAuthenticatedKeys& keys) {
  try {
    if (phase_ != Phase::ppp || authenticated_ || !binding_ || !certificate_) unexpected();
    auto bytes = SSTPCryptoBinding::callConnected(*binding_, *certificate_, keys).encoded();
    // The flag is set only after encoding succeeded; a failed binding goes to the catch and stops
    // the machine.
    authenticated_ = true;
    certificate_.reset();
    binding_.reset();
    return bytes;
  } catch (...) {
    stop();
    throw;
  }
}

void SSTPBootstrap::stop() {
  phase_ = Phase::stopped;
  certificate_.reset();
  binding_.reset();
  http_.close();
  // A fresh decoder discards any partial packet.
  stream_ = SSTPStreamDecoder();
}

}  // namespace tesk
