/*
 * Tests SSTPHTTPSRequest::make, which builds the request that opens an SSTP connection. It sends
 * SSTP_DUPLEX_POST on a fixed path with a Host header, a fixed Content-Length, and the correlation
 * ID upper-cased inside braces. The port appears in Host only when it is not 443, and host case is
 * kept as given. make validates the host, the port and the ID, and throws SSTPHTTPSError on bad
 * input. requestText converts the returned bytes to a string for comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "TeskCore/sstp/SSTPHTTPSError.hpp"
#include "TeskCore/sstp/SSTPHTTPSRequest.hpp"

namespace tesk {
namespace {

// The ID is given in lower case so the tests can show make upper-casing it in the header.
constexpr const char* kID = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

std::string requestText(std::string_view host, std::uint16_t port) {
  const auto bytes = SSTPHTTPSRequest::make(host, port, kID);
  return std::string(bytes.begin(), bytes.end());
}

TEST(SSTPHTTPSRequestTest, RequestBytesNameThePortUnlessItIs443) {
  EXPECT_EQ(requestText("vpn.example.com", 443),
            "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.1\r\n"
            "Host: vpn.example.com\r\n"
            "Content-Length: 18446744073709551615\r\n"
            "SSTPCORRELATIONID: {0A1B2C3D-4E5F-6789-ABCD-EF0123456789}\r\n"
            "\r\n");
  EXPECT_EQ(requestText("Vpn.Example.com", 4433),
            "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.1\r\n"
            "Host: Vpn.Example.com:4433\r\n"
            "Content-Length: 18446744073709551615\r\n"
            "SSTPCORRELATIONID: {0A1B2C3D-4E5F-6789-ABCD-EF0123456789}\r\n"
            "\r\n");
}

// Without an explicit ID, make generates a fresh one, so two otherwise identical requests differ.
TEST(SSTPHTTPSRequestTest, FreshCorrelationIdsDiffer) {
  EXPECT_NE(SSTPHTTPSRequest::make("a.example", 443), SSTPHTTPSRequest::make("a.example", 443));
}

// A host must be 1 to 253 characters long, made of dot-separated labels of 1 to 63 letters, digits
// or inner hyphens. Empty labels, leading or trailing dots, underscores, spaces, colons and
// non-ASCII bytes are refused, and so is port 0.
TEST(SSTPHTTPSRequestTest, HostRule) {
  const std::string label63(63, 'a');
  // Three 63-character labels, three dots and a 61-character label make exactly 253 characters.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(host253.size(), 253u);
  struct Case {
    std::string host;
    std::uint16_t port;
    bool accepted;
  };
  const Case cases[] = {
      {"vpn.example.com", 443, true},
      {"192.0.2.10", 443, true},
      {label63 + ".example", 443, true},
      {host253, 443, true},
      {"a-b.c", 1, true},
      {"vpn.example.com", 0, false},
      {host253 + "c", 443, false},
      {std::string(64, 'a') + ".example", 443, false},
      {"vpn..example", 443, false},
      {"vpn.example.", 443, false},
      {".vpn.example", 443, false},
      {"", 443, false},
      {"-vpn.example", 443, false},
      {"vpn-.example", 443, false},
      {"vpn_1.example", 443, false},
      {"vpn.example:443", 443, false},
      {"vpn example", 443, false},
      {"\xEC\x84\x9C\xEC\x9A\xB8.example", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " port " + std::to_string(c.port));
    if (c.accepted) {
      EXPECT_NO_THROW((void)SSTPHTTPSRequest::make(c.host, c.port, kID));
    } else {
      EXPECT_THROW((void)SSTPHTTPSRequest::make(c.host, c.port, kID), SSTPHTTPSError);
    }
  }
  // An ID not in UUID form is refused, just as a bad host is.
  EXPECT_THROW((void)SSTPHTTPSRequest::make("a.example", 443, "not-a-uuid"), SSTPHTTPSError);
}

}  // namespace
}  // namespace tesk
