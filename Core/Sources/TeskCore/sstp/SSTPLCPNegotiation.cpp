/*
 * Drives the client's LCP exchange: `receive` counts and dispatches each peer packet to `handle`,
 * which answers Configure-Requests through `configureRequest` and tracks the Ack of this side's
 * empty request. The link is ready for authentication only once both directions are acknowledged,
 * in either order, as recorded in `localAck_` and `peerAck_`. `stop` clears both, so a stopped
 * machine never becomes ready.
 */
#include "TeskCore/sstp/SSTPLCPNegotiation.hpp"

#include <set>

#include "TeskCore/sstp/SSTPLCPAuthentication.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {

namespace {

constexpr std::uint8_t kMRU = 1;
constexpr std::uint8_t kAuthenticationProtocol = 3;
constexpr std::uint8_t kMagicNumber = 5;

[[noreturn]] void malformed() {
  throw SSTPPPPError(SSTPPPPError::malformed);
}

}  // namespace

SSTPLCPNegotiation::SSTPLCPNegotiation(std::uint8_t identifier)
    : local_(PPPControlPacket{1, identifier, {}}) {}

std::optional<PPPControlPacket> SSTPLCPNegotiation::receive(const PPPControlPacket& packet) {
  if (state_ != State::negotiating) malformed();
  // An Ack, Nak or Reject with another identifier answers no request of this side, so it is
  // ignored and does not use up one of the 8 packets.
  if (packet.code >= 2 && packet.code <= 4 && packet.identifier != local_.identifier)
    return std::nullopt;
  try {
    if (remaining_ <= 0) malformed();
    --remaining_;
    return handle(packet);
  } catch (...) {
    stop();
    throw;
  }
}

std::optional<PPPControlPacket> SSTPLCPNegotiation::handle(const PPPControlPacket& packet) {
  switch (packet.code) {
    case 1:
      return configureRequest(packet);
    case 2:
      if (packet.payload != local_.payload) malformed();
      localAck_ = true;
      if (peerAck_) state_ = State::readyForAuthentication;
      return std::nullopt;
    case 3:
    case 4:
      throw SSTPPPPError(SSTPPPPError::unsupportedAuthentication);
    case 5:
      // A Terminate-Request stops the machine and returns the Terminate-Ack echoing its identifier
      // and data, without throwing.
      stop();
      return PPPControlPacket{6, packet.identifier, packet.payload};
    default:
      malformed();
  }
}

std::optional<PPPControlPacket> SSTPLCPNegotiation::configureRequest(
    const PPPControlPacket& packet) {
  // A new peer request cancels any earlier acknowledgement of the peer; `wasAcknowledged` keeps
  // whether this side's request was already acked, so the Ack below can complete the exchange.
  peerAck_ = false;
  const bool wasAcknowledged = localAck_;
  const auto& p = packet.payload;
  if (p.size() > 4087) malformed();

  sstp::Bytes naks;
  sstp::Bytes rejects;
  std::optional<int> mru;
  std::set<std::uint8_t> seen;
  std::size_t offset = 0;
  while (offset < p.size()) {
    if (p.size() - offset < 2) malformed();
    const std::uint8_t type = p[offset];
    const std::size_t length = p[offset + 1];
    if (length < 2 || length > p.size() - offset) malformed();
    if (!seen.insert(type).second) malformed();
    if (type == kMRU) {
      if (length != 4) malformed();
      const int value = sstp::readU16(p, offset + 2);
      if (value < 576 || value > 1500) {
        // An MRU outside 576-1500 is answered with a Nak proposing 0x05DC, that is 1500.
        naks.insert(naks.end(), {0x01, 0x04, 0x05, 0xDC});
      } else {
        mru = value;
      }
    } else if (type == kMagicNumber) {
      if (length != 6) malformed();
    } else if (type != kAuthenticationProtocol) {
      rejects.insert(rejects.end(), p.begin() + static_cast<std::ptrdiff_t>(offset),
                     p.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    offset += length;
  }
  // Unknown options are rejected before anything is naked, and the Reject carries them byte for
  // byte.
  if (!rejects.empty()) return PPPControlPacket{4, packet.identifier, std::move(rejects)};

  const auto decision = SSTPLCPAuthentication::evaluate(packet);
  if (decision.kind == SSTPLCPAuthentication::Decision::Kind::suggestMSCHAPv2) {
    sstp::Bytes payload = naks;
    payload.insert(payload.end(), {0x03, 0x05, 0xC2, 0x23, 0x81});
    return PPPControlPacket{3, packet.identifier, std::move(payload)};
  }
  if (!naks.empty()) return PPPControlPacket{3, packet.identifier, std::move(naks)};
  peerMRU_ = mru.value_or(1500);
  peerAck_ = true;
  if (wasAcknowledged) state_ = State::readyForAuthentication;
  return PPPControlPacket{2, packet.identifier, packet.payload};
}

std::optional<PPPControlPacket> SSTPLCPNegotiation::timeout() {
  if (state_ != State::negotiating) return std::nullopt;
  // `transmissions_` starts at 1 for the first send: the first two timeouts resend (1→2, 2→3), the
  // third stops.
  if (transmissions_ <= 2) {
    ++transmissions_;
    return local_;
  }
  stop();
  return std::nullopt;
}

void SSTPLCPNegotiation::stop() {
  state_ = State::stopped;
  localAck_ = false;
  peerAck_ = false;
}

}  // namespace tesk
