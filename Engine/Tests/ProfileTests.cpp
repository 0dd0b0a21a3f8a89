/*
 * Checks that Profile::parse accepts one fixed client profile and refuses each single change to
 * it. The template is a fixed directive head followed by inline ca and tls-crypt-v2 blocks built
 * from captured test material. One test reads the parsed fields back; the other changes the
 * template one way at a time and expects an empty result with a non-empty error.
 */
#include "ovpn/Profile.hpp"

#include <gtest/gtest.h>

#include "Testing/CapturedExchange.hpp"

namespace ovpn {
namespace {

namespace captured = testing::captured;

// The inline blocks follow the directives and end with a line feed, which the "no final line feed"
// case below removes as the last character.
std::string templateProfile(const std::string& head) {
  return head + "<ca>\n" + captured::kCaPem + "</ca>\n<tls-crypt-v2>\n" +
         captured::kTlsCryptV2ClientKeyPem + "</tls-crypt-v2>\n";
}

const std::string kHead =
    "client\ndev tun\nproto tcp-client\nremote vpn.example.test 443\nremote-cert-tls server\n"
    "verify-x509-name tls.example.test name\ntls-version-min 1.2\nreneg-sec 0\nauth-user-pass\n";

TEST(Profile, AcceptsTheTemplate) {
  std::string error;
  auto p = Profile::parse(templateProfile(kHead), error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->remoteHost, "vpn.example.test");
  EXPECT_EQ(p->remotePort, "443");
  EXPECT_EQ(p->verifyName, "tls.example.test");
  // The inline tls-crypt-v2 client key must yield a kc part of exactly 256 bytes.
  EXPECT_EQ(p->tlsCryptKey.kc.size(), 256u);
  EXPECT_NE(p->caPem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

TEST(Profile, RefusesAnythingElse) {
  // The `from` text must occur in `s`, since std::string::replace throws std::out_of_range for a
  // position of npos. Only the first occurrence changes, so "443" hits the remote port, which
  // comes before the inline blocks.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string ok = templateProfile(kHead);
  // Each case differs from an accepted profile in a single way, so the parser is held to exact
  // text: no extra, repeated or missing directive, no comments or blank lines, single spaces, bare
  // line feeds, and valid inline PEM bodies.
  std::vector<Case> cases = {
      {"extra directive", "cipher AES-256-CBC\n" + ok},
      {"script hook", "up /bin/sh\n" + ok},
      {"comment", "# hello\n" + ok},
      {"blank line", "\n" + ok},
      {"duplicate", "client\n" + ok},
      {"missing directive", replace(ok, "reneg-sec 0\n", "")},
      {"missing ca",
       replace(ok, ok.substr(ok.find("<ca>"), ok.find("<tls-crypt-v2>") - ok.find("<ca>")), "")},
      {"carriage returns", replace(ok, "client\n", "client\r\n")},
      {"no final line feed", ok.substr(0, ok.size() - 1)},
      {"udp", replace(ok, "proto tcp-client", "proto udp")},
      {"port zero", replace(ok, "443", "0")},
      {"port too big", replace(ok, "443", "65536")},
      {"verify without name", replace(ok, " tls.example.test name", " tls.example.test")},
      {"verify subject", replace(ok, "tls.example.test name", "tls.example.test subject")},
      {"tls 1.3 minimum", replace(ok, "tls-version-min 1.2", "tls-version-min 1.3")},
      {"renegotiation", replace(ok, "reneg-sec 0", "reneg-sec 60")},
      {"double space", replace(ok, "dev tun", "dev  tun")},
      {"bad ca body", replace(ok, "MII", "M*I")},
      {"unterminated key", replace(ok, "</tls-crypt-v2>\n", "")},
      {"key truncated", replace(ok, "-----END OpenVPN tls-crypt-v2 client key-----",
                                "AAAA\n-----END OpenVPN tls-crypt-v2 client key-----")},
  };
  // A refusal must come with a message; a null result alone does not pass.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(Profile::parse(c.text, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace ovpn
