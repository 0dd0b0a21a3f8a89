// Builds the one HTTP request that opens an SSTP connection, and with it the SSTP host rule.
#pragma once

#include <cstdint>
#include <string_view>

#include "TeskCore/sstp/SSTPBytes.hpp"

namespace tesk {

struct SSTPHTTPSRequest {
  // The request bytes: the SSTP_DUPLEX_POST line, Host (with ":port" unless 443), the fixed
  // Content-Length and the correlation id in braces, each line ending CR LF, then an empty line.
  // Throws SSTPHTTPSError(invalidHost) for port 0, a host over 253 bytes, or a label that is
  // empty, over 63 bytes, begins or ends with "-", or holds anything but ASCII letters, digits
  // and "-". `correlationID` must be a UUID in text form (written upper-case), else invalidHost.
  static sstp::Bytes make(std::string_view host, std::uint16_t port,
                          std::string_view correlationID);
  // The same with a fresh random correlation id.
  static sstp::Bytes make(std::string_view host, std::uint16_t port);
};

}  // namespace tesk
