// The demo API's own certificate authority and TLS server certificate, made at start.
#pragma once

#include <string>

namespace tesk::demo {

// A P-256 authority and a server certificate for one IP address (subject alternative name and
// common name), SHA-256 signed, valid from an hour ago for two days: long enough for a demo run,
// short enough that a copy left behind is soon worthless. Nothing is written to disk here.
struct DemoCertificates {
  std::string caPEM;          // the authority's certificate: what the demo client trusts
  std::string serverCertPEM;  // the server's certificate (serverAuth)
  std::string serverKeyPEM;   // the server's private key (PKCS#8)

  // Throws std::runtime_error when OpenSSL fails or `ipAddress` is not an IP literal.
  static DemoCertificates make(const std::string& ipAddress);
};

}  // namespace tesk::demo
