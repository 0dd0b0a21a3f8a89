// What the SSTP TLS connection reports: first the verified leaf certificate, then received bytes.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>

#include "TeskCore/sstp/SSTPBytes.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

struct SSTPTLSEvent {
  enum class Kind { ready, bytes };
  Kind kind = Kind::bytes;
  // ready: the DER of the server's leaf certificate after verification; bytes: received bytes.
  sstp::Bytes data;

  static SSTPTLSEvent ready(sstp::Bytes certificateDER) {
    return {Kind::ready, std::move(certificateDER)};
  }
  static SSTPTLSEvent bytes(sstp::Bytes bytes) { return {Kind::bytes, std::move(bytes)}; }

  friend bool operator==(const SSTPTLSEvent&, const SSTPTLSEvent&) = default;
  // "SSTPTLSEvent(redacted)".
  friend std::ostream& operator<<(std::ostream& os, const SSTPTLSEvent& event);
  friend void PrintTo(const SSTPTLSEvent& event, std::ostream* os) { *os << event; }
};

// The events of one connection, in order. At most 8 wait undelivered.
class SSTPTLSEventStream {
 public:
  // Dropping the stream means its consumer is gone: the transport that it started then ends
  // with SSTPTLSError(closed).
  virtual ~SSTPTLSEventStream() = default;
  // The next event; none once the stream finished normally (the peer closed); throws the error
  // that ended it. Callable from any task; one waiter at a time.
  virtual Async<std::optional<SSTPTLSEvent>> next() = 0;
};

// The byte transport an SSTP session runs over: SSTPTLSTransport, or a scripted one in tests.
// Thread-safe.
class SSTPTransport {
 public:
  virtual ~SSTPTransport() = default;
  // The first call starts the connection; later calls get a stream that ends at once with
  // SSTPTLSError(closed).
  virtual std::unique_ptr<SSTPTLSEventStream> events() = 0;
  // Returns once the bytes were handed to the connection; throws SSTPTLSError.
  virtual Async<void> send(sstp::Bytes bytes) = 0;
  // The consumer used the last delivery: in consumer-driven mode the next read may start.
  virtual void consumedBytes() = 0;
  // Ends the transport with SSTPTLSError(closed). Harmless when repeated.
  virtual void cancel() = 0;
};

}  // namespace tesk
