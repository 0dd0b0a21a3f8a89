// A scripted SSTP server for the SSTP client's tests: it answers the HTTPS request, runs LCP,
// MS-CHAPv2 (checking the NT-Response), the crypto binding (checking it with its own
// certificate and server-side keys) and IPCP, then carries IPv4 and answers ICMP echo. Behaviour
// is set per server; it records the order of what it saw and its verdicts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Testing/SSTPTestTLSServer.hpp"
#include "Testing/TestCertificates.hpp"

namespace tesk::testing {

class SSTPTestServer {
 public:
  enum class Authentication { mschapv2, pap, eap, chapMD5 };
  enum class Success { valid, wrongProof, failure };
  // What the server does once IPCP finished, or instead of a step before it.
  enum class Act {
    nothing,
    callDisconnect,
    lcpTerminate,
    lcpConfigureRequest,
    ipcpConfigureRequest,
    ccpConfigureRequest,
    ipv6cpConfigureRequest,
    badSSTPHeader,
    brokenPPPFrame,
    tlsClose,
    tcpDrop,  // the TCP connection ends without the TLS close alert
    callAbort,
  };
  enum class Reply { ok, forbidden, oversizedHeaders };

  struct Options {
    std::string listenAddress = "127.0.0.1";
    std::vector<std::string> certificateNames{"127.0.0.1", "localhost"};
    Reply reply = Reply::ok;
    bool silentAfterRequest = false;  // answers nothing after reading the HTTPS request
    std::uint8_t hashBitmask = 0x03;
    std::optional<int> mru;  // announced in the server's LCP request
    bool magicNumber = true;
    Authentication authentication = Authentication::mschapv2;
    std::string username = "CORP\\alice";
    std::string password = "s3cret-Pässwort";
    Success success = Success::valid;
    // The binding is checked against this certificate instead of the server's own (a relay).
    bool relayCertificate = false;
    std::string clientAddress = "10.0.0.2";
    std::string serverAddress = "10.0.0.1";
    std::vector<std::string> dns{"10.0.0.1", "10.0.0.3"};
    bool sendEchoes = true;  // an SSTP and an LCP echo request right after IPCP
    Act after = Act::nothing;
  };

  explicit SSTPTestServer(Options options);
  ~SSTPTestServer();

  std::uint16_t port() const;
  // The authority that signed the server's certificate (to trust it).
  const std::string& caPEM() const { return certificates_.caPEM; }
  // What the server saw and decided, in order: "http", "connect-request", "lcp-configured",
  // "challenge", "nt-response:valid|invalid", "binding:valid|invalid", "ipcp-configured",
  // "sstp-echo-response", "lcp-echo-reply", "icmp-echo", "terminate-ack", "closed".
  std::vector<std::string> events() const;
  bool saw(const std::string& event) const;
  // Every IPv4 packet the client sent through the tunnel, in order.
  std::vector<std::vector<std::uint8_t>> ipv4Received() const;

 private:
  struct Session;
  void record(const std::string& event);
  void serve(SSTPTestTLSConnection& connection);

  Options options_;
  TestCertificates certificates_;
  TestCertificates relay_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::vector<std::uint8_t>> ipv4_;
  std::unique_ptr<SSTPTestTLSServer> server_;
};

}  // namespace tesk::testing
