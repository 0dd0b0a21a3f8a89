// The one OpenVPN server the demo admits members to, and where its tickets come from.
#pragma once

#include <cstdint>
#include <string>

#include "TeskSupport/Redacted.hpp"

namespace tesk::demo {

// The server's address as clients reach it and the client-side material every admission
// carries: the server's certificate authority and the tls-crypt-v2 client key, both PEM.
struct DemoOVServer {
  std::string host;
  std::int64_t port = 0;
  std::string tlsServerName;
  std::string caPEM;
  std::string tlsCryptV2ClientKeyPEM;
};

// One admission ticket and the session name derived from it. Prints redacted.
struct DemoTicket {
  std::string ticket;
  std::string sessionName;
  TESK_PRINTS_REDACTED(DemoTicket, "DemoTicket(<redacted>)")
};

// Hands out a fresh ticket that the server will accept once. Called from the API's request
// threads, one call at a time per source (the caller serialises).
class DemoTicketSource {
 public:
  virtual ~DemoTicketSource() = default;
  // Throws std::runtime_error when no ticket can be had.
  virtual DemoTicket issue() = 0;
};

}  // namespace tesk::demo
