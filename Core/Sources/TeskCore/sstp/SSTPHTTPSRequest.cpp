/*
 * Builds the SSTP opening request as raw bytes after checking the host, the port and the
 * correlation id. The host check splits at each dot and tests every label, so an empty host, a
 * leading or trailing dot, or two dots in a row each produce an empty label and are refused.
 */
#include "TeskCore/sstp/SSTPHTTPSRequest.hpp"

#include <string>

#include "TeskCore/sstp/SSTPHTTPSError.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/UUIDText.hpp"

namespace tesk {

namespace {

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  if (host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!validLabel(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

sstp::Bytes SSTPHTTPSRequest::make(std::string_view host, std::uint16_t port,
                                   std::string_view correlationID) {
  if (port == 0 || !validHost(host) || !parsesAsUUID(correlationID))
    throw SSTPHTTPSError(SSTPHTTPSError::invalidHost);
  std::string hostValue(host);
  // Port 443 is left implicit; port 8443 with host a.b gives "Host: a.b:8443".
  if (port != 443) hostValue += ":" + std::to_string(port);
  std::string id(correlationID);
  // Only the letters a to f can appear in a valid UUID, so this makes the whole id upper-case.
  for (char& c : id)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  const std::string text =
      "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.1\r\n"
      "Host: " +
      hostValue +
      "\r\n"
      "Content-Length: 18446744073709551615\r\n"
      "SSTPCORRELATIONID: {" +
      id + "}\r\n\r\n";
  return sstp::Bytes(text.begin(), text.end());
}

sstp::Bytes SSTPHTTPSRequest::make(std::string_view host, std::uint16_t port) {
  // The generated id goes through the same UUID check as one a caller passes.
  return make(host, port, crypto::uuidString());
}

}  // namespace tesk
