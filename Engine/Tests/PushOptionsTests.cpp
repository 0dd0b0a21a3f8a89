/*
 * Exercises PushReplyParser, which takes PUSH_REPLY messages through add() and answers Complete,
 * NeedMore or Malformed, with the result in options() and the reason in error(). The tests cover a
 * real server's reply, joining continuations and their total size cap, net30, IPv6 and redirect
 * handling, the dns option, and refusal of malformed known options. Proxy and WINS values are kept
 * as pushed so that tunnel setup can judge them. A parameterized suite feeds parsed options to
 * runTunSetup with a builder that keeps the base class's answers, showing which pushed options
 * make setup refuse. Netmask conversion is checked last.
 */
#include "ovpn/PushOptions.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ostream>

#include "ovpn/TunSetup.hpp"

namespace ovpn {
namespace {

TEST(PushReplyParser, ReadsTheRealServersReply) {
  PushReplyParser p;
  // A message without push-continuation is complete on its own.
  ASSERT_EQ(p.add("PUSH_REPLY,route 10.213.1.0 255.255.255.0,dhcp-option DNS 10.213.0.1,"
                  "route-gateway 10.213.0.1,topology subnet,ping 10,ping-restart 60,"
                  "ifconfig 10.213.0.2 255.255.255.0,peer-id 0,cipher AES-256-GCM,"
                  "protocol-flags cc-exit tls-ekm"),
            PushReplyParser::Result::Complete)
      << p.error();
  const PushOptions& o = p.options();
  ASSERT_TRUE(o.ipv4);
  EXPECT_EQ(*o.ipv4, (PushedAddress{"10.213.0.2", 24, "10.213.0.1", false, false}));
  ASSERT_EQ(o.routes.size(), 1u);
  // The route's netmask becomes prefix 24. The last two fields, IPv6 and net_gateway, are false.
  EXPECT_EQ(o.routes[0], (PushedRoute{"10.213.1.0", 24, false, false}));
  ASSERT_EQ(o.dns.servers.size(), 1u);
  // dhcp-option DNS yields one server with this address. Port 0 marks an address given without a
  // port.
  EXPECT_EQ(o.dns.servers.at(0).addresses, (std::vector<DnsAddress>{{"10.213.0.1", 0}}));
  EXPECT_TRUE(o.dnsPushed);
  EXPECT_EQ(o.ping, 10);
  EXPECT_EQ(o.pingRestart, 60);
  EXPECT_EQ(o.peerId, 0u);
  EXPECT_EQ(o.cipher, "AES-256-GCM");
  EXPECT_TRUE(o.ccExit);
  EXPECT_TRUE(o.tlsEkm);
  EXPECT_FALSE(o.redirectGateway);
  EXPECT_FALSE(o.compression);
}

// push-continuation 2 means more parts follow and 1 marks the last. The options of all parts
// merge, so the ifconfig in the third part is read under the topology subnet given in the second,
// giving prefix 24.
TEST(PushReplyParser, JoinsContinuations) {
  PushReplyParser p;
  EXPECT_EQ(p.add("PUSH_REPLY,route 10.1.0.0 255.255.0.0,push-continuation 2"),
            PushReplyParser::Result::NeedMore);
  EXPECT_EQ(p.add("PUSH_REPLY,route 10.2.0.0 255.255.0.0,topology subnet,push-continuation 2"),
            PushReplyParser::Result::NeedMore);
  EXPECT_EQ(p.add("PUSH_REPLY,ifconfig 10.9.0.5 255.255.255.0,push-continuation 1"),
            PushReplyParser::Result::Complete);
  EXPECT_EQ(p.options().routes.size(), 2u);
  EXPECT_EQ(p.options().ipv4->prefixLength, 24);
}

TEST(PushReplyParser, Net30AndIpv6AndRedirect) {
  PushReplyParser net30;
  // Under net30 the second ifconfig argument is the peer, stored as the gateway with prefix 30. A
  // route without a netmask gets prefix 32.
  ASSERT_EQ(net30.add("PUSH_REPLY,route 10.213.0.1,topology net30,ifconfig 10.213.0.6 10.213.0.5"),
            PushReplyParser::Result::Complete);
  EXPECT_EQ(*net30.options().ipv4, (PushedAddress{"10.213.0.6", 30, "10.213.0.5", false, true}));
  EXPECT_EQ(net30.options().routes[0].prefixLength, 32);

  PushReplyParser noTopology;  // the server's default is net30
  ASSERT_EQ(noTopology.add("PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5"),
            PushReplyParser::Result::Complete);
  EXPECT_TRUE(noTopology.options().ipv4->net30);

  PushReplyParser v6;
  ASSERT_EQ(v6.add("PUSH_REPLY,topology subnet,ifconfig 10.8.0.2 255.255.255.0,tun-ipv6,"
                   "ifconfig-ipv6 fd00:213::1000/64 fd00:213::1,route-ipv6 2000::/3,"
                   "redirect-gateway def1 ipv6 bypass-dhcp,route 192.0.2.0 255.255.255.0 "
                   "net_gateway,dhcp-option DOMAIN corp.test,tun-mtu 1400"),
            PushReplyParser::Result::Complete)
      << v6.error();
  const PushOptions& o = v6.options();
  // The address comes from the prefix notation of ifconfig-ipv6, and its second argument becomes
  // the gateway.
  EXPECT_EQ(*o.ipv6, (PushedAddress{"fd00:213::1000", 64, "fd00:213::1", true, false}));
  EXPECT_TRUE(o.redirectGateway);
  EXPECT_TRUE(o.redirectIpv4);
  EXPECT_TRUE(o.redirectIpv6);
  // The ipv6 flag of redirect-gateway shows up only in redirectIpv6. IPv4 is redirected as well,
  // and only def1 and bypass-dhcp become bits.
  EXPECT_EQ(o.redirectFlags, PushOptions::kRedirectDef1 | PushOptions::kRedirectBypassDhcp);
  ASSERT_EQ(o.routes.size(), 2u);
  // Routes keep the order they were pushed in. The net_gateway keyword sets the fourth field of
  // the second route.
  EXPECT_EQ(o.routes[0], (PushedRoute{"2000::", 3, true, false}));
  EXPECT_EQ(o.routes[1], (PushedRoute{"192.0.2.0", 24, false, true}));
  EXPECT_EQ(o.dns.search_domains, (std::vector<DnsDomain>{{"corp.test"}}));
  EXPECT_EQ(o.tunMtu, 1400);
}

TEST(PushReplyParser, DnsOption) {
  PushReplyParser p;
  // A dns server number may be negative, and one address item may list several addresses. IPv6
  // addresses with a port go in brackets, and transport DoT maps to TLS.
  ASSERT_EQ(p.add("PUSH_REPLY,dns server 1 address 10.0.0.53 [fd00::53]:853,"
                  "dns server 1 transport DoT,dns server -1 address 10.0.0.54:5353,"
                  "dns search-domains a.test"),
            PushReplyParser::Result::Complete)
      << p.error();
  const auto& s = p.options().dns.servers;
  ASSERT_EQ(s.size(), 2u);
  // Servers are keyed by their number in ascending order, so -1 comes before 1.
  EXPECT_EQ(s.begin()->first, -1);
  EXPECT_EQ(s.at(-1).addresses, (std::vector<DnsAddress>{{"10.0.0.54", 5353}}));
  EXPECT_EQ(s.at(1).addresses, (std::vector<DnsAddress>{{"10.0.0.53", 0}, {"fd00::53", 853}}));
  EXPECT_EQ(s.at(1).transport, DnsServer::Transport::TLS);
  EXPECT_EQ(p.options().dns.search_domains.size(), 1u);
}

TEST(PushReplyParser, ProxiesWinsServersAndBlockingOptions) {
  PushReplyParser p;
  ASSERT_EQ(p.add("PUSH_REPLY,dhcp-option WINS 10.213.0.9,dhcp-option WINS 10.213.0.10,"
                  "dhcp-option PROXY_HTTP 10.213.0.9 8080,dhcp-option PROXY_HTTPS proxy.test 8443,"
                  "dhcp-option PROXY_AUTO_CONFIG_URL http://10.213.0.9/p.pac,"
                  "dhcp-option PROXY_BYPASS intranet.test 10.0.0.0/8,"
                  "dhcp-option PROXY_BYPASS other.test,block-ipv6,block-outside-dns,"
                  "route-metric 50"),
            PushReplyParser::Result::Complete)
      << p.error();
  const PushOptions& o = p.options();
  // Repeated WINS and PROXY_BYPASS options add to one list in push order. Each space-separated
  // PROXY_BYPASS argument becomes its own entry.
  EXPECT_EQ(o.winsServers, (std::vector<std::string>{"10.213.0.9", "10.213.0.10"}));
  EXPECT_EQ(o.proxyHttp, (PushedProxy{"10.213.0.9", 8080}));
  EXPECT_EQ(o.proxyHttps, (PushedProxy{"proxy.test", 8443}));
  EXPECT_EQ(o.proxyAutoConfigUrl, "http://10.213.0.9/p.pac");
  EXPECT_EQ(o.proxyBypass, (std::vector<std::string>{"intranet.test", "10.0.0.0/8", "other.test"}));
  EXPECT_TRUE(o.blockIpv6);
  EXPECT_TRUE(o.blockOutsideDns);
  EXPECT_EQ(o.routeMetric, 50);
  // None of them is DNS.
  EXPECT_FALSE(o.dnsPushed);
}

TEST(PushReplyParser, RefusesMalformedKnownOptionsAndIgnoresUnknownOnes) {
  PushReplyParser ok;
  // An unknown option and an empty item between commas are skipped. The same parser keeps taking
  // messages after a Complete.
  EXPECT_EQ(ok.add("PUSH_REPLY,some-future-option 1 2 3,,topology subnet"),
            PushReplyParser::Result::Complete);
  EXPECT_EQ(ok.add("PUSH_REPLY,comp-lzo yes"), PushReplyParser::Result::Complete);
  // The dhcp-option types nothing here uses, in any form.
  EXPECT_EQ(ok.add("PUSH_REPLY,dhcp-option NTP 10.0.0.1,dhcp-option NBDD 10.0.0.1,"
                   "dhcp-option NBT 2,dhcp-option NBS scope,dhcp-option DISABLE-NBT,"
                   "dhcp-option NTP"),
            PushReplyParser::Result::Complete)
      << ok.error();
  EXPECT_FALSE(ok.options().dnsPushed);
  // Each message breaks one known option: a bad octet, a non-contiguous mask, a prefix over 128,
  // an out-of-range peer-id, MTU or ping, a push-continuation other than 1 or 2, a DNS port of 0
  // or an unclosed bracket, a missing argument, or a message without the PUSH_REPLY prefix.
  for (const char* bad : {
           "PUSH_REPLY,ifconfig 10.0.0.300 255.255.255.0",
           "PUSH_REPLY,topology subnet,ifconfig 10.0.0.2 255.0.255.0",  // not contiguous
           "PUSH_REPLY,route 10.0.0.0 255.255.255.1",
           "PUSH_REPLY,route-ipv6 fd00::/129",
           "PUSH_REPLY,peer-id 16777215",
           "PUSH_REPLY,tun-mtu 99",
           "PUSH_REPLY,ping -1",
           "PUSH_REPLY,push-continuation 3",
           "PUSH_REPLY,dhcp-option DNS not-an-address",
           "PUSH_REPLY,dns server 1 address 10.0.0.1:0",
           "PUSH_REPLY,dns server 1 address [fd00::1",
           "PUSH_REPLY,dhcp-option DNS",
           "PUSH_REPLY,dhcp-option DOMAIN",
           "PUSH_REPLY,dhcp-option",
           "PUSH_REPLY,route-metric -1",
           "PUSHY",
       }) {
    // A fresh parser for each message, so one refusal cannot affect the next.
    PushReplyParser p;
    EXPECT_EQ(p.add(bad), PushReplyParser::Result::Malformed) << bad;
  }
}

TEST(PushReplyParser, KeepsProxiesAndWinsServersInAnyFormForTheBuilder) {
  PushReplyParser p;
  // A missing argument is kept as an empty string, and a missing port as port 0. The parser does
  // not refuse these; the tunnel setup suite below refuses proxies and WINS servers in any form.
  ASSERT_EQ(p.add("PUSH_REPLY,dhcp-option WINS wins.test,dhcp-option WINS,"
                  "dhcp-option PROXY_HTTP 10.0.0.1,dhcp-option PROXY_HTTPS 10.0.0.1 0,"
                  "dhcp-option PROXY_AUTO_CONFIG_URL"),
            PushReplyParser::Result::Complete)
      << p.error();
  const PushOptions& o = p.options();
  EXPECT_EQ(o.winsServers, (std::vector<std::string>{"wins.test", ""}));
  EXPECT_EQ(o.proxyHttp, (PushedProxy{"10.0.0.1", 0}));
  EXPECT_EQ(o.proxyHttps, (PushedProxy{"10.0.0.1", 0}));
  EXPECT_EQ(o.proxyAutoConfigUrl, "");
  PushReplyParser unreadablePort;
  ASSERT_EQ(unreadablePort.add("PUSH_REPLY,dhcp-option PROXY_HTTP 10.0.0.1 http"),
            PushReplyParser::Result::Complete);
  // A port that is not a number also becomes 0 instead of making the message Malformed.
  EXPECT_EQ(unreadablePort.options().proxyHttp, (PushedProxy{"10.0.0.1", 0}));
}

TEST(PushReplyParser, ContinuationsEndAtTheSizeCap) {
  const std::string part = "PUSH_REPLY,route 10.1.0.0 255.255.0.0,push-continuation 2";
  PushReplyParser p;
  std::size_t total = 0;
  PushReplyParser::Result r = PushReplyParser::Result::NeedMore;
  // The bound of four caps only stops the loop if the parser never refused.
  while (r == PushReplyParser::Result::NeedMore && total < 4 * PushReplyParser::kMaxTotal) {
    r = p.add(part);
    total += part.size();
  }
  // Malformed comes on the add that carries the running total past kMaxTotal, so the total lies
  // above the cap but within one part of it.
  EXPECT_EQ(r, PushReplyParser::Result::Malformed);
  EXPECT_GT(total, PushReplyParser::kMaxTotal);
  EXPECT_LE(total, PushReplyParser::kMaxTotal + part.size());
  EXPECT_NE(p.error().find("exceed"), std::string::npos);

  // A long reply inside the cap is still complete.
  PushReplyParser ok;
  // After each iteration the total plus one more part is still below kMaxTotal. The closing
  // message is shorter than a part, so it lands inside the cap.
  for (std::size_t used = 0; used + 2 * part.size() < PushReplyParser::kMaxTotal;
       used += part.size()) {
    ASSERT_EQ(ok.add(part), PushReplyParser::Result::NeedMore);
  }
  EXPECT_EQ(ok.add("PUSH_REPLY,cipher AES-256-GCM,push-continuation 1"),
            PushReplyParser::Result::Complete);
}

// A builder that accepts what the engine's defaults leave open and establishes; it records the
// calls a tunnel may ignore.
class EstablishingBuilder : public TunBuilderBase {
 public:
  // Each override records its call and then returns the base class's answer, so whether setup
  // accepts stays with the defaults.
  bool tun_builder_set_allow_family(int family, bool allow) override {
    calls.push_back("allow_family " + std::to_string(family) + (allow ? " yes" : " no"));
    return TunBuilderBase::tun_builder_set_allow_family(family, allow);
  }
  bool tun_builder_set_allow_local_dns(bool allow) override {
    calls.push_back(std::string("allow_local_dns") + (allow ? " yes" : " no"));
    return TunBuilderBase::tun_builder_set_allow_local_dns(allow);
  }
  bool tun_builder_set_route_metric_default(int metric) override {
    calls.push_back("route_metric " + std::to_string(metric));
    return TunBuilderBase::tun_builder_set_route_metric_default(metric);
  }
  // Establishing returns a fixed descriptor without opening anything.
  int tun_builder_establish() override { return 7; }

  std::vector<std::string> calls;
};

struct SetupCase {
  const char* name;
  const char* pushed;              // appended to a reply that sets up a tunnel
  const char* refusal;             // the refused call, or nullptr when the tunnel is established
  std::vector<std::string> calls;  // the recorded calls when established
  friend void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }
};

class PushedOptionAtTunSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(PushedOptionAtTunSetup, IsRefusedOrAcceptedByTheBuildersDefaults) {
  const SetupCase& c = GetParam();
  PushReplyParser p;
  ASSERT_EQ(p.add(std::string("PUSH_REPLY,topology subnet,ifconfig 10.213.0.2 255.255.255.0,"
                              "route-gateway 10.213.0.1,dhcp-option DNS 10.213.0.1") +
                  c.pushed),
            PushReplyParser::Result::Complete)
      << p.error();
  EstablishingBuilder builder;
  TunSetupResult r = runTunSetup(builder, p.options(), "198.18.0.1", false, "s");
  // A refusal names the refused builder call (with its argument for the add calls) and leaves no
  // descriptor.
  if (c.refusal) {
    EXPECT_EQ(r.kind, TunSetupResult::Kind::Refused);
    EXPECT_EQ(r.info, std::string("tunnel builder refused ") + c.refusal);
    EXPECT_EQ(r.descriptor, -1);
  } else {
    EXPECT_EQ(r.kind, TunSetupResult::Kind::Established) << r.info;
    EXPECT_EQ(builder.calls, c.calls);
  }
}

// Each proxy or WINS option makes setup refuse. block-ipv6, block-outside-dns and route-metric are
// established and only recorded, and the unused dhcp-option types cause no builder call.
INSTANTIATE_TEST_SUITE_P(
    PushOptions, PushedOptionAtTunSetup,
    ::testing::Values(
        SetupCase{"NothingMore", "", nullptr, {}},
        SetupCase{"WinsServer", ",dhcp-option WINS 10.213.0.9", "add_wins_server 10.213.0.9", {}},
        SetupCase{"HttpProxy", ",dhcp-option PROXY_HTTP 10.213.0.9 8080", "set_proxy_http", {}},
        SetupCase{
            "HttpProxyWithoutPort", ",dhcp-option PROXY_HTTP 10.213.0.9", "set_proxy_http", {}},
        SetupCase{
            "WinsServerNotIpv4", ",dhcp-option WINS wins.test", "add_wins_server wins.test", {}},
        SetupCase{"HttpsProxy", ",dhcp-option PROXY_HTTPS 10.213.0.9 8443", "set_proxy_https", {}},
        SetupCase{"ProxyAutoConfigUrl",
                  ",dhcp-option PROXY_AUTO_CONFIG_URL http://10.213.0.9/p.pac",
                  "set_proxy_auto_config_url",
                  {}},
        SetupCase{"ProxyBypass",
                  ",dhcp-option PROXY_BYPASS intranet.test",
                  "add_proxy_bypass intranet.test",
                  {}},
        SetupCase{"BlockIpv6",
                  ",block-ipv6",
                  nullptr,
                  {"allow_family " + std::to_string(AF_INET6) + " no"}},
        SetupCase{"BlockOutsideDns", ",block-outside-dns", nullptr, {"allow_local_dns no"}},
        SetupCase{"RouteMetric", ",route-metric 50", nullptr, {"route_metric 50"}},
        SetupCase{"AllThreeIgnorable",
                  ",route-metric 50,block-outside-dns,block-ipv6",
                  nullptr,
                  {"route_metric 50", "allow_local_dns no",
                   "allow_family " + std::to_string(AF_INET6) + " no"}},
        SetupCase{"UnusedDhcpOptionTypes",
                  ",dhcp-option NTP 10.213.0.9,dhcp-option NBDD 10.213.0.9,dhcp-option NBT 8,"
                  "dhcp-option DISABLE-NBT",
                  nullptr,
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// netmaskToPrefix gives an empty result for a non-contiguous mask and for a mask with fewer than
// four octets.
TEST(Netmask, Prefixes) {
  EXPECT_EQ(netmaskToPrefix("255.255.255.255"), 32);
  EXPECT_EQ(netmaskToPrefix("0.0.0.0"), 0);
  EXPECT_EQ(netmaskToPrefix("255.255.254.0"), 23);
  EXPECT_FALSE(netmaskToPrefix("255.255.255.253"));
  EXPECT_FALSE(netmaskToPrefix("255.255.255"));
}

}  // namespace
}  // namespace ovpn
