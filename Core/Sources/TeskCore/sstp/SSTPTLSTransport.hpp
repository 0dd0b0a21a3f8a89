// The one TLS client connection of an SSTP session: TCP, TLS 1.2 or later with the server name
// checked, and a byte stream both ways whose reads the consumer can pace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TeskCore/sstp/SSTPTLSEvent.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// All state lives on a strand of the given I/O executor; every call may come from any thread.
// The peer is verified against the system's trust store (or the test trust of Options) for
// `host`: a DNS name is sent as SNI and checked against the certificate's names; a dotted IPv4
// host is checked against its IP entries and, as RFC 6066 asks, not sent as SNI. Nothing turns
// verification off.
class SSTPTLSTransport final : public SSTPTransport {
 public:
  struct Options {
    // PEM certificates trusted in place of the system's store. Only tests set it.
    std::optional<std::string> trustAnchorPEM;
  };

  // Throws the SSTP request builder's SSTPHTTPSError(invalidHost) for a host or port it cannot
  // carry, SSTPTLSError(invalidConfiguration) for a handshake time-out outside (0, 60] seconds,
  // and SSTPPPPError(malformed) for a connect address that is not an acceptable dotted quad.
  // The TCP connection goes to `connectAddress` when given, else to every address `host`
  // resolves to in turn; the name check and SNI always use `host`. `clock` must outlive the
  // transport.
  SSTPTLSTransport(Executor io, std::string host, std::uint16_t port, double handshakeTimeout,
                   std::optional<std::string> connectAddress, bool consumerDrivenReads,
                   Clock& clock, Options options = {});
  ~SSTPTLSTransport() override;

  // Starts the connection. The stream delivers ready (after TCP, TLS and the certificate check,
  // within the handshake time-out) and then received bytes; it ends normally when the peer
  // closes, or with SSTPTLSError: timeout, connectionFailed (unreachable, refused, failed
  // handshake or verification, read or write error), missingCertificate, backpressure (a ninth
  // undelivered event), closed (cancel, consumer gone).
  std::unique_ptr<SSTPTLSEventStream> events() override;
  // Throws SSTPTLSError: invalidConfiguration for 0 or more than 65536 bytes, closed before
  // ready or after the end, backpressure with 8 writes pending, connectionFailed when the write
  // fails (which ends the transport). Cancelling the caller during the write cancels the
  // transport.
  Async<void> send(sstp::Bytes bytes) override;
  void consumedBytes() override;
  void cancel() override;

 private:
  class Impl;
  class Stream;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tesk
