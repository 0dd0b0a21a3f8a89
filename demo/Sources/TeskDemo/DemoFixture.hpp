// The demo's link to scripts/ovpn-fixture: the server it started and the tickets it allows.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "TeskDemo/DemoOVServer.hpp"

namespace tesk::demo {

struct DemoFixture {
  // Reads the KEY=VALUE file that "ovpn-fixture up" writes (FIXTURE_HOST, FIXTURE_PORT,
  // FIXTURE_TLS_SERVER_NAME, FIXTURE_DIR) and the CA ("ca.crt") and tls-crypt-v2 client key
  // ("tc2-client.key") in the fixture's folder. Throws std::runtime_error naming what is missing.
  static DemoOVServer readServer(const std::filesystem::path& envFile);

  // True for what the fixture's auth script accepts: 43 characters of [A-Za-z0-9_-] and
  // "tesktcp-" + the first 32 lower-case hex digits of SHA-256(ticket).
  static bool wellFormed(const DemoTicket& ticket);
};

// Runs "<script> ticket --name <name>" (no shell) for every ticket: the fixture adds the ticket
// to its accepted list and prints FIXTURE_TICKET= and FIXTURE_SESSION_NAME= lines. The command
// gets `limit` to finish and at most 4 KiB of output; a ticket it prints that is not well formed
// is refused. Nothing it prints is logged.
class FixtureTicketSource final : public DemoTicketSource {
 public:
  FixtureTicketSource(std::filesystem::path script, std::string fixtureName,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  DemoTicket issue() override;

 private:
  std::filesystem::path script_;
  std::string fixtureName_;
  std::chrono::milliseconds limit_;
};

}  // namespace tesk::demo
