/*
 * Checks the membership value types against their rules: table-driven validation of a member login
 * and its servers, JSON decoding and writing, endpoint matching and OV support against a qualified
 * node, profile checks, platform raw values and device-id prefixes, device revocation and labels,
 * session equality and the transport choices. Helpers build a baseline login with one server, and
 * each table case changes its own fresh copy before validating it, so the cases never affect each
 * other.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TeskCore/membership/AccountSession.hpp"
#include "TeskCore/membership/AppleClientPlatform.hpp"
#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberLogin.hpp"
#include "TeskCore/membership/MemberProfile.hpp"
#include "TeskCore/membership/RegisteredDevice.hpp"
#include "TeskCore/membership/Transport.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {
namespace {

// Ports and protocols start absent, so only the four text fields are present; the fixed name and
// country are what the JSON writing test expects to see.
MemberServer server(std::string id, std::string endpoint = "192.0.2.1:443") {
  return MemberServer{std::move(id),       "Seoul",      "KR",
                      std::move(endpoint), std::nullopt, std::nullopt};
}

// Baseline login: registration 7, the accepted transport policy spelling, no selected server and
// no TCP server list.
MemberLogin login(std::vector<MemberServer> servers) {
  return MemberLogin{7, "tcp-sstp-v1", std::nullopt, std::move(servers), std::nullopt};
}

// Any MemberFailure must be invalidResponse, or an extra test failure is recorded; other exception
// types escape and fail the test outright.
bool passes(const MemberLogin& candidate) {
  try {
    (void)candidate.validated();
    return true;
  } catch (const MemberFailure& failure) {
    EXPECT_EQ(failure, MemberFailure(MemberFailure::Kind::invalidResponse));
    return false;
  }
}

// Ids run s0, s1 and so on, so they are distinct while every endpoint is the same; the 256-server
// case therefore passes with repeated endpoints.
std::vector<MemberServer> distinctServers(std::size_t count) {
  std::vector<MemberServer> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(server("s" + std::to_string(i)));
  return out;
}

// Text of `units` UTF-16 units: "a" repeated, or an emoji (2 units) at the end.
std::string nameOfUnits(std::size_t units, bool endWithEmoji) {
  if (!endWithEmoji) return std::string(units, 'a');
  // Each 'a' is one UTF-16 unit and the four-byte ending counts as two, so nameOfUnits(160, true)
  // is 158 letters plus that ending: 162 bytes but 160 units.
  return std::string(units - 2, 'a') + "\xF0\x9F\x98\x80";
}

TEST(MemberLoginTest, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(MemberLogin&)> change;
    bool passes;
  };
  // Every limit is tested on both sides: 256 servers, 160 UTF-16 units of name, 128 bytes of id,
  // 512 of endpoint, 256 ports and ports 1 to 65535. Ids are counted in bytes, so 127 letters plus
  // a two-byte character make 129 and fail.
  const Case cases[] = {
      {"plain", [](MemberLogin&) {}, true},
      {"empty login", [](MemberLogin& l) { l.servers.clear(); }, true},
      {"policy case", [](MemberLogin& l) { l.transportPolicy = "TCP-SSTP-V1"; }, false},
      {"policy version", [](MemberLogin& l) { l.transportPolicy = "tcp-sstp-v2"; }, false},
      {"registration 0", [](MemberLogin& l) { l.registrationId = 0; }, false},
      {"registration -1", [](MemberLogin& l) { l.registrationId = -1; }, false},
      {"256 servers", [](MemberLogin& l) { l.servers = distinctServers(256); }, true},
      {"257 servers", [](MemberLogin& l) { l.servers = distinctServers(257); }, false},
      {"duplicate ids",
       [](MemberLogin& l) {
         // Two servers with the same id are refused even when they are otherwise equal.
         l.servers = {server("a"), server("a")};
       },
       false},
      {"name 160 units", [](MemberLogin& l) { l.servers[0].name = nameOfUnits(160, true); }, true},
      {"name 161 units (emoji counts 2)",
       [](MemberLogin& l) { l.servers[0].name = nameOfUnits(161, true); }, false},
      {"name 161 ascii", [](MemberLogin& l) { l.servers[0].name = nameOfUnits(161, false); },
       false},
      {"id 128 bytes", [](MemberLogin& l) { l.servers[0].id = std::string(128, 'i'); }, true},
      {"id 129 bytes", [](MemberLogin& l) { l.servers[0].id = std::string(127, 'i') + "\xC3\xA9"; },
       false},
      {"endpoint 512", [](MemberLogin& l) { l.servers[0].endpoint = std::string(512, 'e'); }, true},
      {"endpoint 513", [](MemberLogin& l) { l.servers[0].endpoint = std::string(513, 'e'); },
       false},
      {"empty id", [](MemberLogin& l) { l.servers[0].id.clear(); }, false},
      {"empty name", [](MemberLogin& l) { l.servers[0].name.clear(); }, false},
      {"empty endpoint", [](MemberLogin& l) { l.servers[0].endpoint.clear(); }, false},
      {"empty country", [](MemberLogin& l) { l.servers[0].country.clear(); }, true},
      {"ports 1 and 65535",
       [](MemberLogin& l) {
         // Repeated ports are accepted, unlike repeated protocols or repeated TCP server ids
         // below.
         l.servers[0].ports = std::vector<std::int64_t>{1, 65535, 1};
       },
       true},
      {"port 0", [](MemberLogin& l) { l.servers[0].ports = std::vector<std::int64_t>{0}; }, false},
      {"port 65536", [](MemberLogin& l) { l.servers[0].ports = std::vector<std::int64_t>{65536}; },
       false},
      {"empty ports", [](MemberLogin& l) { l.servers[0].ports = std::vector<std::int64_t>{}; },
       true},
      {"256 ports",
       [](MemberLogin& l) { l.servers[0].ports = std::vector<std::int64_t>(256, 443); }, true},
      {"257 ports",
       [](MemberLogin& l) { l.servers[0].ports = std::vector<std::int64_t>(257, 443); }, false},
      {"openvpn and sstp",
       [](MemberLogin& l) {
         // Protocols must be lowercase names without repeats, and an empty protocols list is
         // refused although an empty ports list passes.
         l.servers[0].protocols = {{"openvpn", "sstp"}};
       },
       true},
      {"openvpn twice",
       [](MemberLogin& l) {
         l.servers[0].protocols = {{"openvpn", "openvpn"}};
       },
       false},
      {"empty protocols",
       [](MemberLogin& l) { l.servers[0].protocols = std::vector<std::string>{}; }, false},
      {"capital protocol", [](MemberLogin& l) { l.servers[0].protocols = {{"OpenVPN"}}; }, false},
      {"three protocols",
       [](MemberLogin& l) {
         l.servers[0].protocols = {{"openvpn", "sstp", "openvpn"}};
       },
       false},
      {"tcpServers unknown id",
       [](MemberLogin& l) {
         // TCP server ids must each name a server of the login, and only once; an empty list is
         // accepted.
         l.tcpServers = {{"a", "zz"}};
       },
       false},
      {"tcpServers repeated",
       [](MemberLogin& l) {
         l.tcpServers = {{"a", "a"}};
       },
       false},
      {"tcpServers empty", [](MemberLogin& l) { l.tcpServers = std::vector<std::string>{}; }, true},
      {"tcpServers known", [](MemberLogin& l) { l.tcpServers = {{"a"}}; }, true},
      {"selected known", [](MemberLogin& l) { l.selectedServerId = "a"; }, true},
      {"selected unknown", [](MemberLogin& l) { l.selectedServerId = "b"; }, false},
      {"selected with no servers",
       [](MemberLogin& l) {
         // With the servers cleared, any selected id is unknown, so the selection is refused even
         // though an empty login alone passes.
         l.servers.clear();
         l.selectedServerId = "a";
       },
       false},
  };
  for (const Case& c : cases) {
    MemberLogin candidate = login({server("a")});
    c.change(candidate);
    EXPECT_EQ(passes(candidate), c.passes) << c.name;
  }
}

TEST(MemberLoginTest, DecodesFromJsonAndRefusesWrongTypes) {
  const JsonReader reader;
  // The unknown "extra" key is ignored, and a JSON null reads as an absent optional, for
  // selectedServerId and protocols alike.
  const MemberLogin decoded = MemberLogin::fromJson(reader.parseObject(R"({
    "registrationId": 42, "transportPolicy": "tcp-sstp-v1", "selectedServerId": null,
    "extra": [1, 2],
    "servers": [{"id": "a", "name": "A", "country": "", "endpoint": "h:1", "ports": [443],
                 "protocols": null}],
    "tcpServers": ["a"]})"));
  // The decoded server differs from the helper's in its name, its empty country and its one port,
  // so the equality check covers those fields too.
  MemberServer expected = server("a", "h:1");
  expected.name = "A";
  expected.country = "";
  expected.ports = std::vector<std::int64_t>{443};
  EXPECT_EQ(
      decoded,
      (MemberLogin{42, "tcp-sstp-v1", std::nullopt, {expected}, std::vector<std::string>{"a"}}));
  EXPECT_NO_THROW((void)decoded.validated());

  // Numbers must be JSON integers, so 4.0 and 443.0 are refused just as a string is; servers is
  // required and may not be null, unlike the optional fields above.
  for (const char* bad : {
           R"({"registrationId": 4.0, "transportPolicy": "tcp-sstp-v1", "servers": []})",
           R"({"registrationId": "4", "transportPolicy": "tcp-sstp-v1", "servers": []})",
           R"({"registrationId": 4, "transportPolicy": "tcp-sstp-v1"})",
           R"({"registrationId": 4, "transportPolicy": "tcp-sstp-v1", "servers": null})",
           R"({"registrationId": 4, "transportPolicy": "tcp-sstp-v1", "servers": [{"id": "a",
               "name": "A", "country": "", "endpoint": "e", "ports": [443.0]}]})",
       }) {
    EXPECT_THROW((void)MemberLogin::fromJson(reader.parseObject(bad)), JsonError) << bad;
  }
}

TEST(MemberServerTest, JsonRoundTripLeavesOutAbsentFields) {
  MemberServer s = server("a", "h");
  // Absent ports and protocols are left out, and the keys come in alphabetical order; once both
  // are set, writing and reading back gives an equal server.
  EXPECT_EQ(JsonWriter::write(s.toJson()),
            R"({"country":"KR","endpoint":"h","id":"a","name":"Seoul"})");
  s.ports = std::vector<std::int64_t>{443, 80};
  s.protocols = std::vector<std::string>{"openvpn"};
  EXPECT_EQ(MemberServer::fromJson(JsonReader().parseObject(JsonWriter::write(s.toJson()))), s);
}

TEST(MemberServerTest, MatchesOVEndpointByHostOrAddressText) {
  const auto node = QualifiedOVNode::make("seoul-01", "192.0.2.1", 443, "vpn.example");
  const auto node6 = QualifiedOVNode::make("seoul-01", "2001:db8::1", 443, "vpn.example");
  struct Case {
    std::string id, endpoint;
    const QualifiedOVNode& node;
    bool matches;
  };
  // A server matches when its id equals the node's and its endpoint is the node's address alone,
  // or address:port with port text equal to the node's, so "0443" fails despite the same number.
  // An IPv6 address needs brackets before a port, and the unbracketed form does not match.
  const Case cases[] = {
      {"seoul-01", "192.0.2.1", node, true},       {"seoul-01", "192.0.2.1:443", node, true},
      {"seoul-01", "192.0.2.1:1194", node, false}, {"seoul-01", "192.0.2.1:0443", node, false},
      {"seoul-02", "192.0.2.1:443", node, false},  {"seoul-01", "[2001:db8::1]:443", node6, true},
      {"seoul-01", "2001:db8::1", node6, true},    {"seoul-01", "2001:db8::1:443", node6, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server(c.id, c.endpoint).matchesOVEndpoint(c.node), c.matches) << c.endpoint;
  }
}

TEST(MemberLoginTest, SupportsOVTable) {
  const auto node443 = QualifiedOVNode::make("n1", "192.0.2.1", 443, "vpn.example");
  const auto node1194 = QualifiedOVNode::make("n1", "192.0.2.1", 1194, "vpn.example");
  using Ports = std::optional<std::vector<std::int64_t>>;
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    Ports ports;
    Names protocols;
    Names tcpServers;
    const QualifiedOVNode& node;
    bool supported;
  };
  // With a ports list, the node's port must be in it, and a protocols list of only sstp or a TCP
  // list not naming the server refuses. Without ports, both a protocols list naming openvpn and a
  // TCP list naming the server are needed.
  const Case cases[] = {
      {"port listed", Ports{{443}}, std::nullopt, std::nullopt, node443, true},
      {"port not listed", Ports{{443}}, std::nullopt, std::nullopt, node1194, false},
      {"sstp only", Ports{{443}}, Names{{"sstp"}}, std::nullopt, node443, false},
      {"tcp list without node", Ports{{443}}, std::nullopt, Names{{"other"}}, node443, false},
      {"no ports, both lists name it", std::nullopt, Names{{"openvpn"}}, Names{{"n1"}}, node443,
       true},
      {"no ports, no protocols", std::nullopt, std::nullopt, Names{{"n1"}}, node443, false},
      {"no ports, no tcp list", std::nullopt, Names{{"openvpn"}}, std::nullopt, node443, false},
  };
  for (const Case& c : cases) {
    // The endpoint carries the node's own port, so the endpoint matches in every case, and only
    // ports, protocols and the TCP list decide.
    MemberServer s = server("n1", "192.0.2.1:" + std::to_string(c.node.port()));
    s.ports = c.ports;
    s.protocols = c.protocols;
    std::vector<MemberServer> servers{s};
    if (c.tcpServers) {
      for (const std::string& id : *c.tcpServers) {
        // Other ids named by the TCP list get servers of their own, so the list names only known
        // servers, as the validation table requires.
        if (id != "n1") servers.push_back(server(id));
      }
    }
    MemberLogin l = login(servers);
    l.tcpServers = c.tcpServers;
    EXPECT_EQ(l.supportsOV(c.node), c.supported) << c.name;
  }
  // Only the first matching entry counts, even when a later one would offer the node.
  MemberServer refusing = server("n1", "192.0.2.1");
  // This entry matches node443 by bare address and then refuses it through its protocols; as the
  // first entry it decides, even though the next one offers port 443.
  refusing.protocols = std::vector<std::string>{"sstp"};
  MemberServer offering = server("n1", "192.0.2.1:443");
  offering.ports = std::vector<std::int64_t>{443};
  EXPECT_FALSE(login({refusing, offering}).supportsOV(node443));
  EXPECT_TRUE(login({offering, refusing}).supportsOV(node443));
  // A login without servers supports no node.
  EXPECT_FALSE(login({}).supportsOV(node443));
}

TEST(MemberProfileTest, ValidationAndDecoding) {
  const JsonReader reader;
  const MemberProfile p = MemberProfile::fromJson(reader.parseObject(
      R"({"username":"u","deviceLimit":2,"expiresAt":"2026-12-31","remainingDays":null})"));
  EXPECT_EQ(p, (MemberProfile{"u", 2, "2026-12-31", std::nullopt}));
  EXPECT_EQ(p.validated(), p);
  // A device limit of 0 and negative remaining days both validate; an empty username or a negative
  // limit fails.
  EXPECT_NO_THROW((void)(MemberProfile{"u", 0, std::nullopt, -5}.validated()));
  EXPECT_THROW((void)(MemberProfile{"", 2, std::nullopt, std::nullopt}.validated()), MemberFailure);
  EXPECT_THROW((void)(MemberProfile{"u", -1, std::nullopt, std::nullopt}.validated()),
               MemberFailure);
  // A boolean where an integer belongs fails during decoding with JsonError, before any validation
  // runs.
  EXPECT_THROW((void)MemberProfile::fromJson(reader.parseObject(R"({"username":"u",
      "deviceLimit":true})")),
               JsonError);
}

TEST(AppleClientPlatformTest, RawValuesAndDeviceIdRule) {
  EXPECT_EQ(appleClientPlatformFromRawValue("macos"), AppleClientPlatform::macOS);
  EXPECT_EQ(appleClientPlatformFromRawValue("ios"), AppleClientPlatform::ios);
  // Raw values match exactly, so the capitalised spelling names no platform.
  EXPECT_EQ(appleClientPlatformFromRawValue("macOS"), std::nullopt);
  EXPECT_EQ(devicePrefix(AppleClientPlatform::macOS), "macos:");
  const auto mac = AppleClientPlatform::macOS;
  EXPECT_TRUE(accepts(mac, "macos:x"));
  // The limit covers the whole id, prefix included: 6 bytes of prefix plus 122 make 128. One more
  // byte fails, and so does a bare prefix or a prefix without its colon.
  EXPECT_TRUE(accepts(mac, "macos:" + std::string(122, 'x')));  // 128 bytes
  EXPECT_FALSE(accepts(mac, "macos:" + std::string(123, 'x')));
  EXPECT_FALSE(accepts(mac, "macos:"));
  EXPECT_FALSE(accepts(mac, "ios:x"));
  EXPECT_FALSE(accepts(mac, "macosx"));
  EXPECT_TRUE(accepts(AppleClientPlatform::ios, "ios:x"));
}

TEST(RegisteredDeviceTest, CanRevokeAndPlatformLabel) {
  // A device can be revoked only with a positive id and the fourth field explicitly false; a field
  // that is absent or true refuses.
  EXPECT_TRUE((RegisteredDevice{5, "ios", std::nullopt, false}.canRevoke()));
  EXPECT_FALSE((RegisteredDevice{5, "ios", std::nullopt, std::nullopt}.canRevoke()));
  EXPECT_FALSE((RegisteredDevice{5, "ios", std::nullopt, true}.canRevoke()));
  EXPECT_FALSE((RegisteredDevice{0, "ios", std::nullopt, false}.canRevoke()));

  // Labels match the platform text regardless of case and map several spellings to one label;
  // anything else, including a leading space, gets the general label.
  const std::pair<const char*, const char*> labels[] = {
      {"iPhone", "아이폰"},      {"IOS", "아이폰"},         {"macOS", "Mac"},     {"MAC", "Mac"},
      {"Android", "안드로이드"}, {"windows", "Windows PC"}, {"PC", "Windows PC"}, {"", "등록 기기"},
      {"linux", "등록 기기"},    {" ios", "등록 기기"},
  };
  for (const auto& [platform, label] : labels) {
    EXPECT_EQ((RegisteredDevice{1, platform, std::nullopt, std::nullopt}.platformLabel()), label)
        << platform;
  }
}

TEST(AccountSessionTest, PreviewDefaultsToHavingNoMember) {
  // isPreview defaults to true exactly when no member login is given, and an explicit argument
  // overrides it.
  EXPECT_TRUE(AccountSession("u", std::nullopt, std::nullopt).isPreview);
  EXPECT_FALSE(AccountSession("u", login({}), std::nullopt).isPreview);
  EXPECT_FALSE(AccountSession("u", std::nullopt, std::nullopt, false).isPreview);
  // Passing false and an empty last argument equals the defaults, while a differing profile makes
  // two sessions unequal.
  EXPECT_EQ(AccountSession("u", login({}), std::nullopt),
            AccountSession("u", login({}), std::nullopt, false, {}));
  EXPECT_NE(AccountSession("u", login({}), std::nullopt),
            AccountSession("u", login({}), MemberProfile{"u", 1, std::nullopt, std::nullopt}));
}

TEST(TransportTest, RawValuesChoicesAndReasons) {
  // Raw values are uppercase and matched exactly; only OV is offered as a choice, and each
  // transport has its own unavailable reason.
  EXPECT_EQ(transportFromRawValue("OV"), Transport::ov);
  EXPECT_EQ(transportFromRawValue("SSTP"), Transport::sstp);
  EXPECT_EQ(transportFromRawValue("ov"), std::nullopt);
  EXPECT_EQ(transportChoices(), std::vector<Transport>{Transport::ov});
  EXPECT_EQ(unavailableReason(Transport::ov), "OV(OpenVPN TCP) 엔진을 준비하고 있습니다.");
  EXPECT_EQ(unavailableReason(Transport::sstp),
            "SSTP는 지원하지 않습니다. OV(OpenVPN TCP)를 사용해주세요.");
  EXPECT_EQ(AppleOVCapabilities::registrationNodeIDs(),
            (std::vector<std::string>{"seoul-01", "seoul-02", "seoul-03", "seoul-04", "seoul-05"}));
}

}  // namespace
}  // namespace tesk
