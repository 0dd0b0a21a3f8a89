// The tunnel plan: the builder's JSON byte for byte and its limits, decoding, and the checks and
// mapping to network settings.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TeskCore/openvpn/AppleTunnelSettings.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVTunnelPlan.hpp"
#include "TeskCore/openvpn/OVTunnelPlanBuilder.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {
namespace {

using DNSOptions = OVTunnelPlanBuilder::DNSOptions;
using DNSServer = OVTunnelPlanBuilder::DNSServer;

// Builds a resolver entry with only its addresses set; every other field keeps its default.
DNSServer server(std::vector<OVTunnelPlanBuilder::DNSAddress> addresses) {
  DNSServer s;
  s.addresses = std::move(addresses);
  return s;
}

TEST(OVTunnelPlanBuilder, WritesATypicalDualStackPlanByteForByte) {
  OVTunnelPlanBuilder builder;
  ASSERT_TRUE(builder.reset());
  ASSERT_TRUE(builder.setLayer(3));
  ASSERT_TRUE(builder.setRemoteAddress("203.0.113.7", false));
  ASSERT_TRUE(builder.addAddress("10.8.0.6", 24, "10.8.0.1", false, false));
  ASSERT_TRUE(builder.addAddress("fd00:8::6", 64, "", true, false));
  ASSERT_TRUE(builder.rerouteGateway(true, true, 0));
  ASSERT_TRUE(builder.addRoute("10.8.0.0", 24, 5, false));
  ASSERT_TRUE(builder.excludeRoute("203.0.113.7", 32, 0, false));
  DNSOptions dns;
  // Both port 53 and port 0 are accepted. The resolver table shows that port 853 is not.
  dns.servers = {server({{"10.8.0.1", 53}}), server({{"fd00:8::1", 0}})};
  dns.servers[1].dnssec = DNSServer::Security::optional;
  ASSERT_TRUE(builder.setDNSOptions(dns));
  ASSERT_TRUE(builder.setMTU(1400));
  // Accepted, but the name appears nowhere in the written plan.
  ASSERT_TRUE(builder.setSessionName("ignored"));

  const auto text = builder.write();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"addresses":[{"address":"10.8.0.6","prefix":24},{"address":"fd00:8::6","prefix":64}],)"
      R"("dnsServers":["10.8.0.1","fd00:8::1"],)"
      R"("excludedRoutes":[{"address":"203.0.113.7","prefix":32}],)"
      R"("includedRoutes":[{"address":"0.0.0.0","prefix":0},{"address":"::","prefix":0},)"
      R"({"address":"10.8.0.0","prefix":24}],"mtu":1400,"remoteAddress":"203.0.113.7"})");

  // The runtime reads the same text back, and the system can install it.
  const auto plan = OVTunnelPlan::decode(*text);
  EXPECT_EQ(plan.remoteAddress, "203.0.113.7");
  EXPECT_EQ(plan.includedRoutes.size(), 3u);
  EXPECT_NO_THROW((void)AppleTunnelSettings::make(plan));
}

// Anything set before reset is gone afterwards, including the remote address. An empty plan writes
// every list key with an empty array and mtu 1500.
TEST(OVTunnelPlanBuilder, MinimalPlanKeepsDefaultsAndFreshPlanForgetsTheOldOne) {
  OVTunnelPlanBuilder builder;
  builder.setRemoteAddress("old", false);
  builder.addAddress("10.0.0.9", 8, "", false, false);
  builder.reset();
  builder.addAddress("10.8.0.6", 24, "", false, false);
  // With no remote address set, the remoteAddress key is simply left out rather than written
  // empty.
  EXPECT_EQ(*builder.write(),
            R"({"addresses":[{"address":"10.8.0.6","prefix":24}],"dnsServers":[],)"
            R"("excludedRoutes":[],"includedRoutes":[],"mtu":1500})");
  // Without a remote address the plan is still written; decoding it fails.
  EXPECT_THROW((void)OVTunnelPlan::decode(*builder.write()), JsonError);
}

// Limits: layer 2 and net30 addresses are refused. Sixteen addresses are accepted and the
// seventeenth refused. Included and excluded routes each allow 256, and the 257th is refused.
TEST(OVTunnelPlanBuilder, RefusesWhatTheSystemWillNotInstall) {
  OVTunnelPlanBuilder builder;
  EXPECT_FALSE(builder.setLayer(2));
  EXPECT_FALSE(builder.addAddress("10.8.0.6", 30, "", false, /*net30=*/true));
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(builder.addAddress("10.8.0." + std::to_string(i), 32, "", false, false));
  }
  EXPECT_FALSE(builder.addAddress("10.8.1.1", 32, "", false, false));
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(builder.addRoute("10.9." + std::to_string(i) + ".0", 24, 0, false));
    ASSERT_TRUE(builder.excludeRoute("10.10." + std::to_string(i) + ".0", 24, 0, false));
  }
  EXPECT_FALSE(builder.addRoute("10.11.0.0", 24, 0, false));
  EXPECT_FALSE(builder.excludeRoute("10.11.0.0", 24, 0, false));
  // The default routes go in even past the route limit.
  EXPECT_TRUE(builder.rerouteGateway(true, true, 0));
  // write's text lacks remoteAddress, so one is put in front by replacing the opening brace;
  // otherwise decode would throw.
  const auto plan =
      OVTunnelPlan::decode(R"({"remoteAddress":"1.1.1.1",)" + builder.write()->substr(1));
  // 256 routes from the loop plus the two defaults, appended after them.
  EXPECT_EQ(plan.includedRoutes.size(), 258u);
  EXPECT_EQ(plan.includedRoutes[256], (OVTunnelAddress{"0.0.0.0", 0}));
  EXPECT_EQ(plan.includedRoutes[257], (OVTunnelAddress{"::", 0}));
}

TEST(OVTunnelPlanBuilder, ResolverRulesTable) {
  struct Case {
    const char* name;
    std::function<void(DNSOptions&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain port 53", [](DNSOptions&) {}, true},
      {"port 853", [](DNSOptions& o) { o.servers[0].addresses[0].port = 853; }, false},
      {"search domain", [](DNSOptions& o) { o.searchDomains = {"corp.example"}; }, false},
      {"split domain", [](DNSOptions& o) { o.servers[0].domains = {"corp.example"}; }, false},
      {"TLS name", [](DNSOptions& o) { o.servers[0].tlsServerName = "dns.example"; }, false},
      {"DNSSEC yes", [](DNSOptions& o) { o.servers[0].dnssec = DNSServer::Security::yes; }, false},
      {"DNSSEC optional",
       [](DNSOptions& o) { o.servers[0].dnssec = DNSServer::Security::optional; }, true},
      {"over HTTPS", [](DNSOptions& o) { o.servers[0].transport = DNSServer::Transport::https; },
       false},
      {"plain transport",
       [](DNSOptions& o) { o.servers[0].transport = DNSServer::Transport::plain; }, true},
      {"eight addresses",
       [](DNSOptions& o) {
         // Adds seven addresses to the one already there, giving the largest accepted count,
         // eight.
         for (int i = 2; i <= 8; ++i)
           o.servers[0].addresses.push_back({"10.8.0." + std::to_string(i), 0});
       },
       true},
      {"nine addresses",
       [](DNSOptions& o) {
         // Adds eight, giving nine, one over the limit.
         for (int i = 2; i <= 9; ++i)
           o.servers[0].addresses.push_back({"10.8.0." + std::to_string(i), 0});
       },
       false},
      {"no servers", [](DNSOptions& o) { o.servers.clear(); }, true},
  };
  // A fresh builder for each case, so a refusal in one case cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OVTunnelPlanBuilder builder;
    DNSOptions options;
    options.servers = {server({{"10.8.0.1", 53}})};
    c.change(options);
    EXPECT_EQ(builder.setDNSOptions(options), c.accepted);
  }
}

// The predicate is consulted on each call, not at construction, because stopping turns true only
// after the builder exists. setLayer(3) alone still succeeds.
TEST(OVTunnelPlanBuilder, EveryOperationButLayerRefusesOnceStopped) {
  bool stopping = false;
  OVTunnelPlanBuilder builder([&] { return stopping; });
  stopping = true;
  EXPECT_FALSE(builder.reset());
  EXPECT_TRUE(builder.setLayer(3));
  EXPECT_FALSE(builder.setRemoteAddress("1.1.1.1", false));
  EXPECT_FALSE(builder.addAddress("10.8.0.6", 24, "", false, false));
  EXPECT_FALSE(builder.rerouteGateway(true, false, 0));
  EXPECT_FALSE(builder.addRoute("10.0.0.0", 8, 0, false));
  EXPECT_FALSE(builder.excludeRoute("10.0.0.0", 8, 0, false));
  EXPECT_FALSE(builder.setDNSOptions({}));
  EXPECT_FALSE(builder.setMTU(1400));
  EXPECT_FALSE(builder.setSessionName("x"));
  // persist is also expected to answer false while stopping.
  EXPECT_FALSE(OVTunnelPlanBuilder::persist());
}

TEST(OVTunnelPlanBuilder, APlanOverTheByteLimitIsNotWritten) {
  OVTunnelPlanBuilder builder;
  // A 65536-character remote address pushes the text over the builder's size limit, so write gives
  // no text at all.
  builder.setRemoteAddress(std::string(65536, 'a'), false);
  EXPECT_FALSE(builder.write().has_value());
}

// A valid IPv4-only plan that each boundary case changes in one place.
OVTunnelPlan basePlan() {
  // Every value sits inside the limits the boundary table probes: one address, one included route,
  // one resolver, and an MTU between 576 and 9000.
  OVTunnelPlan plan;
  plan.remoteAddress = "203.0.113.7";
  plan.addresses = {{"10.8.0.6", 24}};
  plan.includedRoutes = {{"0.0.0.0", 0}};
  plan.dnsServers = {"10.8.0.1"};
  plan.mtu = 1500;
  return plan;
}

// Names addresses prefix + i/250 + "." + i%250, so each octet stays below 250; with prefix
// "10.8.", i = 251 gives 10.8.1.1. Every entry gets the same prefix length.
std::vector<OVTunnelAddress> numbered(int count, const char* prefix, int bits) {
  std::vector<OVTunnelAddress> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(
        {std::string(prefix) + std::to_string(i / 250) + "." + std::to_string(i % 250), bits});
  }
  return out;
}

TEST(AppleTunnelSettings, BoundaryTable) {
  struct Case {
    const char* name;
    std::function<void(OVTunnelPlan&)> change;
    bool accepted;
  };
  // Adds an IPv6 address, which makes IPv6 routes and resolvers legal and raises the MTU floor.
  const auto dual = [](OVTunnelPlan& p) { p.addresses.push_back({"fd00:8::6", 64}); };
  // Limits probed: MTU 576 to 9000 (1280 at least once IPv6 is present), 1 to 16 addresses, 1 to
  // 256 included and up to 256 excluded routes, and 1 to 8 resolvers. Prefixes must lie within the
  // family's width. Every route and resolver family needs an address of that family. The remote
  // must be a literal address of either family. Bracketed and zone-suffixed IPv6, shortened IPv4,
  // and a string with an embedded zero byte are refused.
  const std::vector<Case> cases = {
      {"base", [](OVTunnelPlan&) {}, true},
      {"mtu 575", [](OVTunnelPlan& p) { p.mtu = 575; }, false},
      {"mtu 576", [](OVTunnelPlan& p) { p.mtu = 576; }, true},
      {"mtu 9000", [](OVTunnelPlan& p) { p.mtu = 9000; }, true},
      {"mtu 9001", [](OVTunnelPlan& p) { p.mtu = 9001; }, false},
      {"mtu 1279 with IPv6",
       [&](OVTunnelPlan& p) {
         dual(p);
         p.mtu = 1279;
       },
       false},
      {"mtu 1280 with IPv6",
       [&](OVTunnelPlan& p) {
         dual(p);
         p.mtu = 1280;
       },
       true},
      {"no address", [](OVTunnelPlan& p) { p.addresses.clear(); }, false},
      {"16 addresses", [](OVTunnelPlan& p) { p.addresses = numbered(16, "10.8.", 32); }, true},
      {"17 addresses", [](OVTunnelPlan& p) { p.addresses = numbered(17, "10.8.", 32); }, false},
      {"no included route", [](OVTunnelPlan& p) { p.includedRoutes.clear(); }, false},
      {"256 included", [](OVTunnelPlan& p) { p.includedRoutes = numbered(256, "10.9.", 32); },
       true},
      {"257 included", [](OVTunnelPlan& p) { p.includedRoutes = numbered(257, "10.9.", 32); },
       false},
      {"256 excluded", [](OVTunnelPlan& p) { p.excludedRoutes = numbered(256, "10.9.", 32); },
       true},
      {"257 excluded", [](OVTunnelPlan& p) { p.excludedRoutes = numbered(257, "10.9.", 32); },
       false},
      {"8 resolvers",
       [](OVTunnelPlan& p) { p.dnsServers = std::vector<std::string>(8, "10.8.0.1"); }, true},
      {"9 resolvers",
       [](OVTunnelPlan& p) { p.dnsServers = std::vector<std::string>(9, "10.8.0.1"); }, false},
      {"no resolver", [](OVTunnelPlan& p) { p.dnsServers.clear(); }, false},
      {"IPv4 prefix 32", [](OVTunnelPlan& p) { p.addresses[0].prefix = 32; }, true},
      {"IPv4 prefix 33", [](OVTunnelPlan& p) { p.addresses[0].prefix = 33; }, false},
      {"negative prefix", [](OVTunnelPlan& p) { p.includedRoutes[0].prefix = -1; }, false},
      {"IPv6 route prefix 128",
       [&](OVTunnelPlan& p) {
         dual(p);
         p.includedRoutes.push_back({"fd00::", 128});
       },
       true},
      {"IPv6 route prefix 129",
       [&](OVTunnelPlan& p) {
         dual(p);
         p.includedRoutes.push_back({"fd00::", 129});
       },
       false},
      {"same address twice, other prefix",
       [](OVTunnelPlan& p) {
         // Duplicates are judged by address alone: the same address with /32 is refused.
         p.addresses.push_back({"10.8.0.6", 32});
       },
       false},
      {"same route twice",
       [](OVTunnelPlan& p) {
         // A repeated route, unlike a repeated address, is accepted.
         p.includedRoutes.push_back({"0.0.0.0", 0});
       },
       true},
      {"IPv6 resolver without IPv6 address",
       [](OVTunnelPlan& p) { p.dnsServers.push_back("fd00:8::1"); }, false},
      {"IPv6 route without IPv6 address",
       [](OVTunnelPlan& p) {
         p.includedRoutes.push_back({"::", 0});
       },
       false},
      {"IPv6 excluded route without IPv6 address",
       [](OVTunnelPlan& p) {
         p.excludedRoutes.push_back({"fd00::", 8});
       },
       false},
      {"dual stack with both families",
       [&](OVTunnelPlan& p) {
         dual(p);
         p.dnsServers.push_back("fd00:8::1");
         p.includedRoutes.push_back({"::", 0});
       },
       true},
      {"IPv6 only with an IPv4 resolver",
       [](OVTunnelPlan& p) {
         // Only the base plan's IPv4 resolver is left to cause the refusal; its MTU of 1500 meets
         // the IPv6 floor.
         p.addresses = {{"fd00:8::6", 64}};
         p.includedRoutes = {{"::", 0}};
       },
       false},
      {"host name remote", [](OVTunnelPlan& p) { p.remoteAddress = "vpn.example"; }, false},
      {"IPv6 remote for IPv4 tunnel", [](OVTunnelPlan& p) { p.remoteAddress = "2001:db8::1"; },
       true},
      {"bracketed IPv6 route",
       [&](OVTunnelPlan& p) {
         dual(p);
         p.includedRoutes.push_back({"[fd00::]", 8});
       },
       false},
      {"zone suffix",
       [&](OVTunnelPlan& p) {
         dual(p);
         p.addresses[1].address = "fe80::1%eth0";
       },
       false},
      {"shortened IPv4", [](OVTunnelPlan& p) { p.dnsServers = {"10.1"}; }, false},
      {"embedded zero byte",
       [](OVTunnelPlan& p) { p.dnsServers = {std::string("10.8.0.1\0x", 10)}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = basePlan();
    c.change(plan);
    // Accepted plans must not throw. Refused ones must throw OVFailure, and the second call exists
    // only to read the failure's kind, which must be invalidMaterial.
    if (c.accepted) {
      EXPECT_NO_THROW((void)AppleTunnelSettings::make(plan));
    } else {
      EXPECT_THROW((void)AppleTunnelSettings::make(plan), OVFailure);
      try {
        (void)AppleTunnelSettings::make(plan);
      } catch (const OVFailure& failure) {
        EXPECT_EQ(failure.kind(), OVFailure::Kind::invalidMaterial);
      }
    }
  }
}

TEST(AppleTunnelSettings, MapsEachFamilyWithMasksAndEmptyListsAndCatchAllDNS) {
  auto plan = basePlan();
  plan.addresses = {{"10.8.0.6", 24}, {"fd00:8::6", 64}, {"10.9.0.2", 16}};
  plan.includedRoutes = {{"0.0.0.0", 0}, {"::", 0}, {"192.168.7.0", 23}};
  plan.excludedRoutes = {{"2001:db8::", 32}};
  plan.dnsServers = {"fd00:8::1", "10.8.0.1"};
  const auto settings = AppleTunnelSettings::make(plan);
  EXPECT_EQ(settings.tunnelRemoteAddress, "203.0.113.7");
  EXPECT_EQ(settings.mtu, 1500);
  ASSERT_TRUE(settings.ipv4.has_value());
  EXPECT_EQ(settings.ipv4->addresses, (std::vector<std::string>{"10.8.0.6", "10.9.0.2"}));
  EXPECT_EQ(settings.ipv4->subnetMasks, (std::vector<std::string>{"255.255.255.0", "255.255.0.0"}));
  EXPECT_EQ(settings.ipv4->includedRoutes,
            (std::vector<AppleTunnelSettings::IPv4Route>{{"0.0.0.0", "0.0.0.0"},
                                                         {"192.168.7.0", "255.255.254.0"}}));
  // The IPv4 section is present with an empty excluded list, since the only excluded route is
  // IPv6.
  EXPECT_TRUE(settings.ipv4->excludedRoutes.empty());
  ASSERT_TRUE(settings.ipv6.has_value());
  EXPECT_EQ(settings.ipv6->addresses, (std::vector<std::string>{"fd00:8::6"}));
  EXPECT_EQ(settings.ipv6->prefixLengths, (std::vector<std::int64_t>{64}));
  EXPECT_EQ(settings.ipv6->includedRoutes,
            (std::vector<AppleTunnelSettings::IPv6Route>{{"::", 0}}));
  EXPECT_EQ(settings.ipv6->excludedRoutes,
            (std::vector<AppleTunnelSettings::IPv6Route>{{"2001:db8::", 32}}));
  // Resolvers are copied as given, mixed families and order included.
  EXPECT_EQ(settings.dns.servers, plan.dnsServers);
  // A single empty match domain sends every name to these resolvers, and the search list is not
  // used for them.
  EXPECT_EQ(settings.dns.matchDomains, (std::vector<std::string>{""}));
  EXPECT_TRUE(settings.dns.matchDomainsNoSearch);

  // A family with no address gets no section at all: IPv4-only leaves ipv6 empty, and IPv6-only
  // leaves ipv4 empty.
  const auto v4only = AppleTunnelSettings::make(basePlan());
  EXPECT_FALSE(v4only.ipv6.has_value());
  auto v6plan = basePlan();
  v6plan.addresses = {{"fd00:8::6", 64}};
  v6plan.includedRoutes = {{"::", 0}};
  v6plan.dnsServers = {"fd00:8::1"};
  v6plan.mtu = 1280;
  EXPECT_FALSE(AppleTunnelSettings::make(v6plan).ipv4.has_value());
}

TEST(AppleTunnelSettings, MaskAndFamily) {
  EXPECT_EQ(AppleTunnelSettings::mask(0), "0.0.0.0");
  EXPECT_EQ(AppleTunnelSettings::mask(1), "128.0.0.0");
  EXPECT_EQ(AppleTunnelSettings::mask(24), "255.255.255.0");
  EXPECT_EQ(AppleTunnelSettings::mask(31), "255.255.255.254");
  EXPECT_EQ(AppleTunnelSettings::mask(32), "255.255.255.255");
  // family gives one value for dotted IPv4 and another for IPv6, including the IPv4-mapped form. A
  // trailing space makes the text no address at all.
  EXPECT_EQ(AppleTunnelSettings::family("10.0.0.1"), 2);
  EXPECT_EQ(AppleTunnelSettings::family("::ffff:10.0.0.1"), 30);
  EXPECT_EQ(AppleTunnelSettings::family("10.0.0.1 "), std::nullopt);
}

// Unknown keys such as "extra", even with nested content, are ignored. Each required key must be
// present with the exact type: mtu and prefix as integers, not strings, floats or null. An empty
// excludedRoutes must still be written.
TEST(OVTunnelPlan, DecodingIsStrictAboutKeysAndTypes) {
  const std::string good =
      R"({"addresses":[{"address":"10.8.0.6","prefix":24}],"dnsServers":["10.8.0.1"],)"
      R"("excludedRoutes":[],"includedRoutes":[{"address":"0.0.0.0","prefix":0}],)"
      R"("mtu":1500,"remoteAddress":"203.0.113.7","extra":{"x":[1]}})";
  const auto plan = OVTunnelPlan::decode(good);
  EXPECT_EQ(plan, basePlan());

  const std::vector<std::pair<std::string, std::string>> broken = {
      {R"("remoteAddress":"203.0.113.7",)", ""},
      {R"("mtu":1500)", R"("mtu":"1500")"},
      {R"("mtu":1500)", R"("mtu":1500.0)"},
      {R"("mtu":1500)", R"("mtu":null)"},
      {R"("prefix":24)", R"("prefix":"24")"},
      {R"({"address":"10.8.0.6","prefix":24})", R"({"address":"10.8.0.6"})"},
      {R"("dnsServers":["10.8.0.1"])", R"("dnsServers":[1])"},
      {R"("excludedRoutes":[],)", ""},
  };
  for (const auto& [from, to] : broken) {
    SCOPED_TRACE(to);
    auto text = good;
    // Each from fragment occurs once in good, so find always hits and exactly one field changes.
    text.replace(text.find(from), from.size(), to);
    EXPECT_THROW((void)OVTunnelPlan::decode(text), JsonError);
  }
}

}  // namespace
}  // namespace tesk
