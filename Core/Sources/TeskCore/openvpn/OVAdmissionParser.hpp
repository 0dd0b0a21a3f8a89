// Strict reading of a "tcp-connect" reply into OVMaterial, with the profile built from our
// template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "TeskCore/openvpn/OVMaterial.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"

namespace tesk {

// Stateless; every function is pure. The extension runs `parse` again on the material of its
// start options, so the profile that reaches the engine is always one this parser built.
class OVAdmissionParser {
 public:
  static constexpr std::size_t maximumReplyBytes = 50000;
  static constexpr std::int64_t maximumValidForSeconds = 90;
  static constexpr std::size_t maximumPEMBytes = 16384;
  static constexpr std::size_t minimumPEMDecodedBytes = 32;
  static constexpr std::string_view transport = "openvpn-tcp";
  static constexpr std::string_view caLabel = "CERTIFICATE";
  static constexpr std::string_view tlsCryptV2Label = "OpenVPN tls-crypt-v2 client key";

  // Reads a status-200 reply for `node`. `requestedAt` is the monotonic time taken before the
  // request was encoded, `now` the monotonic time after the reply arrived (both seconds).
  // A reply over 50000 bytes is refused before it is decoded. Every broken rule throws
  // OVFailure(invalidMaterial); a valid reply whose deadline (requestedAt + validForSeconds) is
  // not after `now` throws OVFailure(expiredTicket). The material's profile comes from
  // `profile`, never from the reply; host, port and TLS name are the node's.
  static OVMaterial parse(std::string_view reply, const QualifiedOVNode& node, double requestedAt,
                          double now);

  // Reads a reply whose deadline is fixed already (the start options carry it): the material
  // keeps `deadline` exactly, since rebuilding it from a request time in floating point could
  // move it across `now`. Same rules as `parse`, with the time window
  // now < deadline <= now + validForSeconds: OVFailure(invalidMaterial) for a non-finite time or
  // a deadline further ahead, OVFailure(expiredTicket) for one not after `now`.
  static OVMaterial parseWithDeadline(std::string_view reply, const QualifiedOVNode& node,
                                      double deadline, double now);

  // "tesktcp-" and the first 32 lower-case hex digits of SHA-256 over the ticket's bytes.
  static std::string expectedSessionName(std::string_view ticket);

  // The client profile, line by line our fixed template; `caText` and `keyText` are PEM blocks
  // without a final line feed. Every line ends in a line feed. The engine relies on this exact
  // shape (one "verify-x509-name" line) and the start-options reader matches it whole.
  static std::string profile(const QualifiedOVNode& node, std::string_view caText,
                             std::string_view keyText);

 private:
  struct PEM {
    std::string text;          // header, body and footer, line feeds only, no final line feed
    std::string decodedBytes;  // the base64 body decoded
  };
  // Normalises CRLF to LF, drops one final LF, then requires exactly the header line, a body of
  // base64 characters and line feeds that decodes to at least 32 bytes, and the footer line.
  // Throws OVFailure(invalidMaterial).
  static PEM pem(std::string_view text, std::string_view label);
  // Every rule of `parse` but the time window; the material's deadline is left unset.
  static OVMaterial admit(std::string_view reply, const QualifiedOVNode& node,
                          std::int64_t& validForSeconds);
};

}  // namespace tesk
