// Checks the server's reply to the SSTP HTTP request and hands on the bytes that follow it.
#pragma once

#include <iosfwd>
#include <optional>

#include "TeskCore/sstp/SSTPBytes.hpp"

namespace tesk {

// A value owned by one connection's bootstrap. Strict: only "HTTP/1.1 200" with the fixed
// content length, distinct well-formed headers, no transfer or content encoding and no
// "Connection: close" is accepted. Any failure closes it for good.
class SSTPHTTPSResponse {
 public:
  enum class State { awaitingHeaders, established, closed };

  // Feeds the next chunk. None while the headers are incomplete; once accepted, the bytes that
  // followed the headers (possibly empty), and afterwards every chunk unchanged. Throws
  // SSTPHTTPSError: limitExceeded for a chunk over 65536 bytes or headers past 16384 bytes,
  // invalidResponse for a refused reply, closed after close() or an earlier failure.
  std::optional<sstp::Bytes> receive(sstp::ByteView chunk);
  void close();

  State state() const noexcept { return state_; }

  // "SSTPHTTPSResponse(state: awaitingHeaders, payload: redacted)".
  friend std::ostream& operator<<(std::ostream& os, const SSTPHTTPSResponse& response);
  friend void PrintTo(const SSTPHTTPSResponse& response, std::ostream* os) { *os << response; }

 private:
  std::optional<sstp::Bytes> accept();

  State state_ = State::awaitingHeaders;
  sstp::Bytes buffer_;
};

}  // namespace tesk
