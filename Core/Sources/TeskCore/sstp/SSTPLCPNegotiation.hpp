// LCP for the SSTP client: requests no options, accepts an MRU of 576-1500, any magic number and
// MS-CHAPv2, rejects everything else, and gives up after a fixed number of packets.
#pragma once

#include <cstdint>
#include <optional>

#include "TeskCore/sstp/SSTPPPPFrame.hpp"

namespace tesk {

// A value-type machine without timers or I/O, fed every LCP packet while the link is set up.
// It processes at most 8 packets. Every failure leaves it stopped before it throws.
class SSTPLCPNegotiation {
 public:
  enum class State { negotiating, readyForAuthentication, stopped };

  explicit SSTPLCPNegotiation(std::uint8_t identifier);

  State state() const noexcept { return state_; }
  // The MRU of the peer request this side acknowledged; 1500 when it named none.
  int peerMRU() const noexcept { return peerMRU_; }
  // This side's Configure-Request (no options); retransmissions repeat it byte for byte.
  const PPPControlPacket& initialRequest() const noexcept { return local_; }

  // Processes one received LCP packet; returns the reply to send, if any. Throws SSTPPPPError:
  // malformed outside `negotiating`, for the ninth processed packet, broken options, a
  // Configure-Ack that is not of the empty request and any code but 1-5;
  // unsupportedAuthentication for a Nak or Reject of the request and for a peer that does not
  // offer MS-CHAPv2 or PAP.
  std::optional<PPPControlPacket> receive(const PPPControlPacket& packet);
  // The request again (at most twice), then none and stopped.
  std::optional<PPPControlPacket> timeout();
  void stop();

 private:
  std::optional<PPPControlPacket> handle(const PPPControlPacket& packet);
  std::optional<PPPControlPacket> configureRequest(const PPPControlPacket& packet);

  State state_ = State::negotiating;
  int peerMRU_ = 1500;
  PPPControlPacket local_;
  bool localAck_ = false;
  bool peerAck_ = false;
  int remaining_ = 8;
  int transmissions_ = 1;
};

}  // namespace tesk
