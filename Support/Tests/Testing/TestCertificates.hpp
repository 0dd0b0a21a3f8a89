// A certificate authority and a server certificate made at run time, for TLS test and demo peers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tesk::testing {

// What differs between the tests' certificates and the demo's.
struct TestCertificateOptions {
  std::string authorityName = "Tesk Test CA";  // the authority's common name
  std::chrono::seconds validFor =
      std::chrono::hours(24);  // counted from now; valid from an hour ago
};

// P-256 keys, SHA-256 signatures, valid from an hour ago for `validFor`. The server certificate
// carries the serverAuth extended key usage and one subject alternative name per entry of
// `names` (an IPv4 or IPv6 literal becomes an IP entry, anything else a DNS entry); its common
// name is the first entry. Nothing is written to disk.
struct TestCertificates {
  std::string caPEM;          // the authority's certificate, to trust
  std::string serverCertPEM;  // the server's certificate
  std::string serverKeyPEM;   // the server's private key (PKCS#8)

  // Throws std::runtime_error when OpenSSL fails.
  static TestCertificates make(const std::vector<std::string>& names,
                               const TestCertificateOptions& options = {});

  // Whether `text` is an IPv4 or IPv6 literal (what becomes an IP subject alternative name).
  static bool isIPLiteral(const std::string& text);

  // The SHA-256 of a PEM certificate's DER form, in lower-case hex (a certificate pin).
  static std::string derSHA256Hex(const std::string& certificatePEM);
};

}  // namespace tesk::testing
