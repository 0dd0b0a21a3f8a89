/*
 * Tests two parts of SSTPIPv4: address, which parses dotted-quad text into four bytes, and
 * validate, which checks an IPv4 packet against an MTU, optional expected source and destination
 * addresses, and an optional checksum check. It also tests SSTPNetworkSettings::make, which turns
 * an IPCP configuration, a server address and an MTU into AppleTunnelSettings. Every refusal
 * surfaces as an SSTPPPPError.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "SSTP/SSTPTestBytes.hpp"
#include "TeskCore/sstp/SSTPIPv4.hpp"
#include "TeskCore/sstp/SSTPNetworkSettings.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {
namespace {

// A header-only packet from 10.0.0.2 to 192.0.2.9 with a correct checksum; `size` pads it.
sstp::Bytes packet(std::size_t size = 20) {
  // The last argument pads the header-only packet to size bytes; 17 fills the protocol field.
  return testing::ipv4Packet("0A000002", "C0000209", 17, size);
}

// Turns a validate refusal into false; exception types other than SSTPPPPError propagate out of
// the test. The defaults are an MTU of 1500, no address checks and a checked checksum.
bool accepted(const sstp::Bytes& p, int mtu = 1500, std::optional<std::string> source = {},
              std::optional<std::string> destination = {}, bool checksum = true) {
  try {
    SSTPIPv4::validate(p, mtu, source, destination, checksum);
    return true;
  } catch (const SSTPPPPError&) {
    return false;
  }
}

TEST(SSTPIPv4Test, AddressText) {
  EXPECT_EQ(testing::toHex(SSTPIPv4::address("10.0.0.1")), "0A000001");
  EXPECT_NO_THROW((void)SSTPIPv4::address("169.253.1.1"));
  EXPECT_NO_THROW((void)SSTPIPv4::address("223.255.255.255"));
  // The refused texts cover address ranges (link-local, loopback, 0.x, multicast, broadcast) and
  // syntax errors: wrong part counts, empty parts, leading zeros, values over 255, signs,
  // surrounding spaces, letters and a trailing dot.
  for (const char* text : {"169.254.1.1", "127.0.0.1", "0.1.2.3", "224.0.0.1", "255.255.255.255",
                           "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.04", "1.2.3.256", "+1.2.3.4",
                           "1.2.3.-0", " 1.2.3.4", "1.2.3.4 ", "", "a.b.c.d", "1.2.3.4."})
    EXPECT_THROW((void)SSTPIPv4::address(text), SSTPPPPError) << text;
}

TEST(SSTPIPv4Test, PacketChecks) {
  EXPECT_TRUE(accepted(packet()));
  EXPECT_TRUE(accepted(packet(), 1500, "10.0.0.2", "192.0.2.9"));
  EXPECT_FALSE(accepted(packet(), 1500, "10.0.0.3"));
  EXPECT_FALSE(accepted(packet(), 1500, {}, "192.0.2.8"));
  // An MTU of 575 or 1501 makes even a correct packet refused.
  EXPECT_FALSE(accepted(packet(), 575));
  EXPECT_FALSE(accepted(packet(), 1501));

  // Each edit starts from a fresh, correctly summed packet.
  auto edit = [](auto change) {
    auto p = packet();
    change(p);
    return p;
  };
  // A buffer of 19 bytes is refused, and so is a 21st byte, so the buffer has to match the packet
  // exactly.
  EXPECT_FALSE(accepted(edit([](auto& p) { p.resize(19); })));
  EXPECT_FALSE(accepted(edit([](auto& p) { p.push_back(0); })));                 // trailing byte
  // These header edits would break the checksum, so checksum checking is switched off to test only
  // the field rule.
  EXPECT_FALSE(accepted(edit([](auto& p) { p[8] = 0; }), 1500, {}, {}, false));  // TTL 0
  // The top flag bit of byte 6 is refused, while the more-fragments bit set on the next line is
  // accepted.
  EXPECT_FALSE(accepted(edit([](auto& p) { p[6] |= 0x80; }), 1500, {}, {}, false));
  EXPECT_TRUE(accepted(edit([](auto& p) { p[6] |= 0x20; }), 1500, {}, {}, false));  // MF
  // Byte 0 carries the version and header length; 0x65, 0x46 and 0x44 are all refused for a packet
  // that is 20 bytes long.
  EXPECT_FALSE(accepted(edit([](auto& p) { p[0] = 0x65; }), 1500, {}, {}, false));
  EXPECT_FALSE(accepted(edit([](auto& p) { p[0] = 0x46; }), 1500, {}, {}, false));  // IHL 24
  EXPECT_FALSE(accepted(edit([](auto& p) { p[0] = 0x44; }), 1500, {}, {}, false));  // IHL 16
  // A wrong checksum only matters when it is checked.
  const auto badSum = edit([](auto& p) { p[11] ^= 1; });
  EXPECT_FALSE(accepted(badSum));
  EXPECT_TRUE(accepted(badSum, 1500, {}, {}, false));
  // A packet exactly as long as the MTU passes, and one byte more is refused.
  EXPECT_TRUE(accepted(packet(1400), 1400));
  EXPECT_FALSE(accepted(packet(1401), 1400));
}

TEST(SSTPNetworkSettingsTest, FullTunnelWithTheServerOutside) {
  const SSTPIPCP::Configuration configuration{
      "192.0.2.10", "192.0.2.1", {"198.51.100.1", "198.51.100.2"}};
  const auto settings = SSTPNetworkSettings::make(configuration, "203.0.113.5", 1400);
  // The tunnel gets the assigned address with a /32 mask, a default route, and an excluded /32
  // route to the server. The IPv6 side gets a fixed address and default route. DNS uses both
  // servers, and the match domain "" applies them to all names.
  AppleTunnelSettings expected;
  expected.tunnelRemoteAddress = "203.0.113.5";
  expected.mtu = 1400;
  expected.ipv4 = AppleTunnelSettings::IPv4Settings{{"192.0.2.10"},
                                                    {"255.255.255.255"},
                                                    {{"0.0.0.0", "0.0.0.0"}},
                                                    {{"203.0.113.5", "255.255.255.255"}}};
  expected.ipv6 = AppleTunnelSettings::IPv6Settings{{"fd00:a7c2:1::1"}, {128}, {{"::", 0}}, {}};
  expected.dns.servers = {"198.51.100.1", "198.51.100.2"};
  expected.dns.matchDomains = {""};
  EXPECT_EQ(settings, expected);

  // Using the peer address as a DNS server is allowed.
  EXPECT_NO_THROW(
      (void)SSTPNetworkSettings::make({"10.0.0.2", "10.0.0.1", {"10.0.0.1"}}, "192.0.2.1", 1500));
  // The refusals are no DNS server, three DNS servers, MTU 1501 or 575, a client address equal to
  // the server's, a loopback peer, a DNS address with a leading zero, and a server given by name
  // instead of dotted IPv4.
  const std::pair<SSTPIPCP::Configuration, std::pair<std::string, int>> refused[] = {
      {{"10.0.0.2", "10.0.0.1", {}}, {"192.0.2.1", 1500}},
      {{"10.0.0.2", "10.0.0.1", {"1.1.1.1", "1.0.0.1", "8.8.8.8"}}, {"192.0.2.1", 1500}},
      {{"10.0.0.2", "10.0.0.1", {"1.1.1.1"}}, {"192.0.2.1", 1501}},
      {{"10.0.0.2", "10.0.0.1", {"1.1.1.1"}}, {"192.0.2.1", 575}},
      {{"192.0.2.1", "10.0.0.1", {"1.1.1.1"}}, {"192.0.2.1", 1500}},
      {{"10.0.0.2", "127.0.0.1", {"1.1.1.1"}}, {"192.0.2.1", 1500}},
      {{"10.0.0.2", "10.0.0.1", {"1.1.1.01"}}, {"192.0.2.1", 1500}},
      {{"10.0.0.2", "10.0.0.1", {"1.1.1.1"}}, {"sstp.example", 1500}},
  };
  for (const auto& [c, server] : refused)
    EXPECT_THROW((void)SSTPNetworkSettings::make(c, server.first, server.second), SSTPPPPError)
        << c.address << " " << server.first << " " << server.second;
}

}  // namespace
}  // namespace tesk
