// A certificate authority and a server certificate made at test time, for TLS test peers.
#pragma once

#include <string>
#include <vector>

namespace tesk::testing {

// P-256 keys, SHA-256 signatures, valid from an hour ago for a day. The server certificate
// carries the serverAuth extended key usage and one subject alternative name per entry of
// `names` (an IPv4 or IPv6 literal becomes an IP entry, anything else a DNS entry); its common
// name is the first entry.
struct TestCertificates {
  std::string caPEM;          // the authority's certificate, to trust
  std::string serverCertPEM;  // the server's certificate
  std::string serverKeyPEM;   // the server's private key (PKCS#8)

  // Throws std::runtime_error when OpenSSL fails.
  static TestCertificates make(const std::vector<std::string>& names);

  // The SHA-256 of a PEM certificate's DER form, in lower-case hex (a certificate pin).
  static std::string derSHA256Hex(const std::string& certificatePEM);
};

}  // namespace tesk::testing
