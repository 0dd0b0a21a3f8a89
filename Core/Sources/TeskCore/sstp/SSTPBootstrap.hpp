// Takes one SSTP session from a fresh TLS connection to running PPP, as a value-type machine:
// fed transport events, it returns the actions to perform.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

#include "TeskCore/sstp/SSTPAuthenticatedKeys.hpp"
#include "TeskCore/sstp/SSTPBytes.hpp"
#include "TeskCore/sstp/SSTPCryptoBinding.hpp"
#include "TeskCore/sstp/SSTPHTTPSResponse.hpp"
#include "TeskCore/sstp/SSTPStreamDecoder.hpp"
#include "TeskCore/sstp/SSTPTLSEvent.hpp"

namespace tesk {

struct SSTPBootstrapAction {
  enum class Kind { send, ppp, startPPP };
  Kind kind = Kind::send;
  sstp::Bytes data;  // send: bytes to write; ppp: a received PPP frame

  friend bool operator==(const SSTPBootstrapAction&, const SSTPBootstrapAction&) = default;
  // "SSTPBootstrapAction(redacted)".
  friend std::ostream& operator<<(std::ostream& os, const SSTPBootstrapAction& action);
  friend void PrintTo(const SSTPBootstrapAction& action, std::ostream* os) { *os << action; }
};

// tls -> http (ready) -> connectAck (reply accepted, Call Connect Request sent) -> ppp (Call
// Connect Acknowledge with a SHA-256 binding request) -> stopped. Every failure stops it; stopped
// is final. Errors: SSTPSessionError(unexpectedMessage) for anything out of turn, closed after
// the stop, and the layers' own errors (HTTPS, framing, PPP binding) passed on.
class SSTPBootstrap {
 public:
  enum class Phase { tls, http, connectAck, ppp, stopped };

  // Builds the HTTPS request; throws its builder's SSTPHTTPSError(invalidHost).
  SSTPBootstrap(std::string_view host, std::uint16_t port);

  std::vector<SSTPBootstrapAction> receive(const SSTPTLSEvent& event);
  // The data packet carrying `frame`; unexpectedMessage outside PPP or for an empty frame,
  // SSTPFramingError(invalidPacket) above 4091 bytes. Neither changes the machine.
  sstp::Bytes encapsulatePPP(sstp::ByteView frame) const;
  // The 112-byte Call Connected packet, built once; afterwards the certificate and binding
  // request are dropped. Fails (and stops) outside PPP, when repeated, or when the binding fails.
  sstp::Bytes authenticationCompleted(const SSTPAuthenticatedKeys& keys);
  void stop();

  Phase phase() const noexcept { return phase_; }
  const sstp::Bytes& request() const noexcept { return request_; }
  bool bindingWasSent() const noexcept { return phase_ == Phase::ppp && authenticated_; }

  // The Call Connect Request: encapsulated protocol PPP.
  static sstp::Bytes callConnectRequest();

 private:
  std::vector<SSTPBootstrapAction> handle(const SSTPTLSEvent& event);
  void handlePacket(const SSTPPacket& packet, std::vector<SSTPBootstrapAction>& actions);

  Phase phase_ = Phase::tls;
  sstp::Bytes request_;
  SSTPHTTPSResponse http_;
  SSTPStreamDecoder stream_;
  std::optional<sstp::Bytes> certificate_;
  std::optional<SSTPBindingRequest> binding_;
  bool authenticated_ = false;
};

}  // namespace tesk
