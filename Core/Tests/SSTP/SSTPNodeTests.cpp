/*
 * Checks how SSTPNode validates its id, host, port and optional catalog endpoint and port, which
 * error type each rule raises, and how the catalog endpoint falls back to the host.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TeskCore/sstp/SSTPAdmissionError.hpp"
#include "TeskCore/sstp/SSTPHTTPSError.hpp"
#include "TeskCore/sstp/SSTPNode.hpp"

namespace tesk {
namespace {

TEST(SSTPNodeTest, CatalogEndpointDefaultsToTheHost) {
  const SSTPNode node("seoul-1", "sstp.example", 443);
  // With no catalog endpoint given, the host is reported, and no catalog port is set.
  EXPECT_EQ(node.catalogEndpoint(), "sstp.example");
  EXPECT_EQ(node.catalogPort(), std::nullopt);
  // Giving the host explicitly as the catalog endpoint compares equal to leaving it out. An
  // explicit catalog port of 443 compares unequal to none, even though 443 is the node's port.
  EXPECT_EQ(node, SSTPNode("seoul-1", "sstp.example", 443, std::string("sstp.example")));
  EXPECT_NE(node, SSTPNode("seoul-1", "sstp.example", 443, std::nullopt, 443));
  EXPECT_EQ(
      SSTPNode("s", "sstp.example", 4433, std::string("list.example"), 8443).catalogEndpoint(),
      "list.example");
}

// Id rules (1 to 128 bytes, no full stop, catalog port not 0) raise SSTPAdmissionError
// unsupportedNode. Host rules (no underscore, no empty label, port not 0, valid catalog endpoint)
// raise SSTPHTTPSError invalidHost. The "bad id beats bad host" case shows the id is checked
// before the host.
TEST(SSTPNodeTest, Rules) {
  enum class Outcome { ok, unsupportedNode, invalidHost };
  struct Case {
    const char* what;
    std::string id;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> catalogEndpoint;
    std::optional<std::uint16_t> catalogPort;
    Outcome outcome;
  };
  const Case cases[] = {
      {"plain", "seoul_1-A", "sstp.example", 443, {}, {}, Outcome::ok},
      {"128-byte id", std::string(128, 'x'), "sstp.example", 443, {}, {}, Outcome::ok},
      {"dotted IPv4 host", "n", "192.0.2.7", 443, {}, {}, Outcome::ok},
      {"129-byte id", std::string(129, 'x'), "sstp.example", 443, {}, {}, Outcome::unsupportedNode},
      {"empty id", "", "sstp.example", 443, {}, {}, Outcome::unsupportedNode},
      {"id with a full stop", "seoul.1", "sstp.example", 443, {}, {}, Outcome::unsupportedNode},
      {"catalog port 0", "n", "sstp.example", 443, {}, 0, Outcome::unsupportedNode},
      {"bad id beats bad host", "a.b", "bad..host", 443, {}, {}, Outcome::unsupportedNode},
      {"host with underscore", "n", "sstp_1.example", 443, {}, {}, Outcome::invalidHost},
      {"port 0", "n", "sstp.example", 0, {}, {}, Outcome::invalidHost},
      {"bad catalog endpoint", "n", "sstp.example", 443, "list..example", {}, Outcome::invalidHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto make = [&] { return SSTPNode(c.id, c.host, c.port, c.catalogEndpoint, c.catalogPort); };
    // Each branch catches only the error type it expects, so a wrong type escapes and fails the
    // test, and a construction that does not throw is reported through ADD_FAILURE.
    switch (c.outcome) {
      case Outcome::ok:
        EXPECT_NO_THROW((void)make());
        break;
      case Outcome::unsupportedNode:
        try {
          (void)make();
          ADD_FAILURE() << "accepted";
        } catch (const SSTPAdmissionError& e) {
          EXPECT_EQ(e.kind(), SSTPAdmissionError::unsupportedNode);
        }
        break;
      case Outcome::invalidHost:
        try {
          (void)make();
          ADD_FAILURE() << "accepted";
        } catch (const SSTPHTTPSError& e) {
          EXPECT_EQ(e.kind(), SSTPHTTPSError::invalidHost);
        }
        break;
    }
  }
}

}  // namespace
}  // namespace tesk
