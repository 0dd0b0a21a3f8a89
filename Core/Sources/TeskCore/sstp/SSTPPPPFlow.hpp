// The client's whole PPP link as one value-type machine: LCP, MS-CHAPv2, the crypto binding
// hand-off, IPCP, then IPv4 both ways.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <vector>

#include "TeskCore/sstp/MSCHAPv2Crypto.hpp"
#include "TeskCore/sstp/SSTPIPCP.hpp"
#include "TeskCore/sstp/SSTPLCPNegotiation.hpp"
#include "TeskCore/sstp/SSTPPPCredentials.hpp"
#include "TeskCore/sstp/SSTPPPPFrame.hpp"

namespace tesk {

struct SSTPPPPAction {
  enum class Kind { ipv4, send, authenticateBinding, configured, closed };
  Kind kind = Kind::send;
  sstp::Bytes data;                                      // ipv4: a packet; send: a PPP frame
  std::optional<SSTPAuthenticatedKeys> keys;             // authenticateBinding
  std::optional<SSTPIPCP::Configuration> configuration;  // configured

  // "SSTPPPPAction(redacted)".
  friend std::ostream& operator<<(std::ostream& os, const SSTPPPPAction& action);
  friend void PrintTo(const SSTPPPPAction& action, std::ostream* os) { *os << action; }
};

// idle -> lcp (start) -> challenge (LCP ready) -> success (Response sent) -> binding (Success
// verified) -> ipcp (bindingSent) -> configured; any failure, stop(), a Terminate-Request or a
// stopped negotiation end in stopped, which is final. No timer runs here: timeout() is a hook.
// Failures of receive() after configuration that are `malformed` become SSTPPPPReceiveFailure
// with the frame's code; the rest pass unchanged.
class SSTPPPPFlow {
 public:
  enum class Phase { idle, lcp, challenge, success, binding, ipcp, configured, stopped };
  using PeerChallenge = std::function<std::array<std::uint8_t, 16>()>;

  // `peerChallenge` defaults to 16 secure random bytes.
  explicit SSTPPPPFlow(PeerChallenge peerChallenge = {});

  std::vector<SSTPPPPAction> start();
  // One received PPP frame; `credentials` only matter in phase challenge.
  std::vector<SSTPPPPAction> receive(sstp::ByteView frame, const SSTPPPCredentials* credentials);
  std::vector<SSTPPPPAction> bindingSent();
  std::vector<SSTPPPPAction> timeout();
  // One IPv4 packet from the system, as a PPP frame.
  sstp::Bytes outboundIPv4(sstp::ByteView packet);
  void stop();

  Phase phase() const noexcept { return phase_; }
  int peerMRU() const noexcept { return lcp_.peerMRU(); }
  std::optional<SSTPIPCP::Configuration> configuration() const;

 private:
  std::vector<SSTPPPPAction> receiveFrame(sstp::ByteView frame,
                                          const SSTPPPCredentials* credentials);
  sstp::Bytes control(const PPPControlPacket& packet, std::uint16_t protocolID) const;
  static SSTPPPPAction send(sstp::Bytes frame);

  Phase phase_ = Phase::idle;
  SSTPLCPNegotiation lcp_{1};
  std::optional<SSTPIPCP> ipcp_;
  std::optional<MSCHAPv2Crypto::Proof> proof_;
  std::optional<PPPControlPacket> challenge_;
  std::optional<sstp::Bytes> response_;
  int challengeTransmissions_ = 0;
  PeerChallenge peerChallenge_;
};

}  // namespace tesk
