// Strict decoding of the server directory, its keep-or-replace rules and its derivations.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/ServerDirectory.hpp"
#include "TeskCore/membership/ServerDirectorySnapshot.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {
namespace {

// A complete endpoint with the three members an endpoint must have; the tables below break it one
// member at a time.
const std::string kEndpoint =
    R"({"host":"vpn1.example.com","port":443,"tlsName":"vpn1.example.com"})";

// Splices raw text: extra is appended just before the server's closing brace, so it must begin
// with a comma, and transports defaults to an OpenVPN-only map. The name is non-ASCII, so every
// valid server exercises UTF-8 text.
std::string server(const std::string& id, const std::string& extra = "",
                   const std::string& transports = R"({"openvpn":)" + kEndpoint + "}") {
  return R"({"id":")" + id + R"(","name":"서울 1","country":"KR","transports":)" + transports +
         extra + "}";
}

// revision and generatedAt are inserted unquoted, so a case can make them text, a fraction, an
// exponent or true; extraTop lands before servers and must begin with a comma.
std::string document(const std::vector<std::string>& servers, const std::string& revision = "5",
                     const std::string& generatedAt = "1700000000",
                     const std::string& extraTop = "") {
  std::string list;
  // Joins the server objects with commas and leaves no trailing comma.
  for (const auto& s : servers) list += (list.empty() ? "" : ",") + s;
  return R"({"schemaVersion":1,"revision":)" + revision + R"(,"generatedAt":)" + generatedAt +
         R"(,"refreshAfterSeconds":30,"maxCacheAgeSeconds":300)" + extraTop + R"(,"servers":[)" +
         list + "]}";
}

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// One value per exception type that decode may throw, plus success.
enum class Outcome { accepted, invalidResponse, unqualifiedServer, jsonError };

// Each catch also checks the failure's kind, so a MemberFailure of another kind still fails the
// test; any other exception leaves the function and fails it too.
Outcome decodeOutcome(const std::string& bytes) {
  try {
    ServerDirectory::decode(bytes);
    return Outcome::accepted;
  } catch (const MemberFailure& failure) {
    EXPECT_EQ(failure.kind(), MemberFailure::Kind::invalidResponse);
    return Outcome::invalidResponse;
  } catch (const OVFailure& failure) {
    EXPECT_EQ(failure.kind(), OVFailure::Kind::unqualifiedServer);
    return Outcome::unqualifiedServer;
  } catch (const JsonError&) {
    return Outcome::jsonError;
  }
}

TEST(ServerDirectoryTest, DecodingEdgeTable) {
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(server("s" + std::to_string(i)));
  std::vector<std::string> hundredOne = hundred;
  hundredOne.push_back(server("s100"));
  // A valid endpoint under sstp instead of openvpn.
  const std::string sstpOnly = R"({"sstp":)" + kEndpoint + "}";
  const std::string fourKeys =
      R"({"host":"vpn1.example.com","port":443,"tlsName":"vpn1.example.com","x":1})";
  // Each endpoint below breaks one thing: the port's range, the host's form, or the port's type.
  const std::string port0 = R"({"host":"vpn1.example.com","port":0,"tlsName":"a.example"})";
  const std::string port65536 = R"({"host":"vpn1.example.com","port":65536,"tlsName":"a.example"})";
  const std::string badHost = R"({"host":"-bad-.example","port":443,"tlsName":"a.example"})";
  const std::string portText = R"({"host":"vpn1.example.com","port":"443","tlsName":"a.example"})";

  struct Case {
    const char* name;
    std::string bytes;
    Outcome expected;
  };
  // Limits shown by these rows: at most 100 servers; ids are lowercase, start with a letter, are
  // unique and have at most 50 characters; a name of 80 Hangul (240 UTF-8 bytes) passes and 81
  // does not; revision must be a positive integer within 64 bits, written without a fraction or an
  // exponent; online, when present, must be a boolean. A bad port range or host form is reported
  // as unqualifiedServer, even on an offline server, while shape errors are invalidResponse.
  // Trailing whitespace counts toward the 262144-byte limit, and duplicate keys and runaway
  // nesting fail inside the JSON reader itself.
  const Case cases[] = {
      {"a good document", document({server("seoul-01")}), Outcome::accepted},
      {"no servers", document({}), Outcome::accepted},
      {"extra canonicalSnapshot key", document({}, "5", "1", R"(,"canonicalSnapshot":"x")"),
       Outcome::invalidResponse},
      {"any extra top key", document({}, "5", "1", R"(,"note":1)"), Outcome::invalidResponse},
      {"missing top key", R"({"schemaVersion":1,"revision":5,"generatedAt":1,"servers":[]})",
       Outcome::invalidResponse},
      {"revision 5.0", document({}, "5.0"), Outcome::invalidResponse},
      {"revision 5e0", document({}, "5e0"), Outcome::invalidResponse},
      {"revision as text", document({}, "\"5\""), Outcome::invalidResponse},
      {"revision true", document({}, "true"), Outcome::invalidResponse},
      {"revision beyond 64 bits", document({}, "9223372036854775808"), Outcome::invalidResponse},
      {"revision 0", document({}, "0"), Outcome::invalidResponse},
      {"generatedAt -1", document({}, "5", "-1"), Outcome::invalidResponse},
      {"online true", document({server("a", R"(,"online":true)")}), Outcome::accepted},
      {"online 1", document({server("a", R"(,"online":1)")}), Outcome::invalidResponse},
      {"online as text", document({server("a", R"(,"online":"true")")}), Outcome::invalidResponse},
      {"online null", document({server("a", R"(,"online":null)")}), Outcome::invalidResponse},
      {"extra server key", document({server("a", R"(,"load":3)")}), Outcome::invalidResponse},
      {"empty transports", document({server("a", "", "{}")}), Outcome::invalidResponse},
      {"unknown transport", document({server("a", "", R"({"wireguard":)" + kEndpoint + "}")}),
       Outcome::invalidResponse},
      {"sstp only", document({server("a", "", sstpOnly)}), Outcome::accepted},
      {"endpoint with a fourth key", document({server("a", "", R"({"openvpn":)" + fourKeys + "}")}),
       Outcome::invalidResponse},
      {"sstp endpoint with a fourth key",
       document({server("a", "", R"({"sstp":)" + fourKeys + "}")}), Outcome::invalidResponse},
      {"port as text", document({server("a", "", R"({"openvpn":)" + portText + "}")}),
       Outcome::invalidResponse},
      {"port 0", document({server("a", "", R"({"openvpn":)" + port0 + "}")}),
       Outcome::unqualifiedServer},
      {"sstp port 65536", document({server("a", "", R"({"sstp":)" + port65536 + "}")}),
       Outcome::unqualifiedServer},
      {"offline server with a bad host",
       document({server("a", R"(,"online":false)", R"({"openvpn":)" + badHost + "}")}),
       Outcome::unqualifiedServer},
      {"100 servers", document(hundred), Outcome::accepted},
      {"101 servers", document(hundredOne), Outcome::invalidResponse},
      {"repeated id", document({server("a"), server("a")}), Outcome::invalidResponse},
      {"id seoul-01", document({server("seoul-01")}), Outcome::accepted},
      {"id with a capital", document({server("Seoul-01")}), Outcome::invalidResponse},
      {"id starting with a digit", document({server("1seoul")}), Outcome::invalidResponse},
      {"id with an underscore", document({server("seoul_01")}), Outcome::invalidResponse},
      {"id of 50", document({server("a" + std::string(49, 'b'))}), Outcome::accepted},
      {"id of 51", document({server("a" + std::string(50, 'b'))}), Outcome::invalidResponse},
      {"name of 80 Hangul",
       document({R"({"id":"a","name":")" + repeat("가", 80) +
                 R"(","country":"KR","transports":{"sstp":)" + kEndpoint + "}}"}),
       Outcome::accepted},
      {"name of 81 units",
       document({R"({"id":"a","name":")" + repeat("가", 81) +
                 R"(","country":"KR","transports":{"sstp":)" + kEndpoint + "}}"}),
       Outcome::invalidResponse},
      {"country of 27 Hangul (81 bytes)",
       document({R"({"id":"a","name":"n","country":")" + repeat("가", 27) +
                 R"(","transports":{"sstp":)" + kEndpoint + "}}"}),
       Outcome::invalidResponse},
      {"empty country",
       document({R"({"id":"a","name":"n","country":"","transports":{"sstp":)" + kEndpoint + "}}"}),
       Outcome::invalidResponse},
      {"nested 13 levels below the top",
       document({}, "5", "1", R"(,"x":)" + repeat("[", 13) + repeat("]", 13)),
       Outcome::invalidResponse},
      {"deeply nested", repeat("[", 100000) + repeat("]", 100000), Outcome::jsonError},
      {"a top-level array", "[]", Outcome::invalidResponse},
      {"not JSON", "{\"schemaVersion\":", Outcome::jsonError},
      {"duplicate key", R"({"revision":1,"revision":2})", Outcome::jsonError},
      {"not UTF-8", document({}, "5", "1", ",\"x\":\"\xff\""), Outcome::invalidResponse},
      {"over 262144 bytes", document({}) + std::string(262145, ' '), Outcome::invalidResponse},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeOutcome(c.bytes), c.expected);
  }
}

TEST(ServerDirectoryTest, DecodedFieldsAndCanonicalSnapshot) {
  const ServerDirectory directory = ServerDirectory::decode(
      document({server("seoul-01"), server("seoul-02", R"(,"online":false)"),
                server("tokyo-01", "", R"({"sstp":)" + kEndpoint + "}")}));
  ASSERT_EQ(directory.servers.size(), 3u);
  EXPECT_EQ(directory.revision, 5);
  EXPECT_EQ(directory.generatedAt, 1700000000);
  // An absent online member decodes as nullopt, which is kept apart from an explicit true.
  EXPECT_EQ(directory.servers[0].online, std::nullopt);
  EXPECT_EQ(directory.servers[1].online, false);
  // The endpoint keeps host, port and tlsName exactly as sent.
  EXPECT_EQ(directory.servers[0].transports.openvpn,
            (ServerDirectory::Endpoint{"vpn1.example.com", 443, "vpn1.example.com"}));
  EXPECT_FALSE(directory.servers[2].transports.openvpn.has_value());  // sstp is not kept

  // The same document with other key order and spacing has the same snapshot; another document
  // a different one.
  const std::string reordered =
      R"( { "servers" : [ ], "maxCacheAgeSeconds":300, "refreshAfterSeconds":30,
            "generatedAt":1700000000, "revision":5, "schemaVersion":1 } )";
  // The snapshot does not follow key order or whitespace, but a different revision changes it.
  EXPECT_EQ(ServerDirectory::decode(reordered).canonicalSnapshot,
            ServerDirectory::decode(document({})).canonicalSnapshot);
  EXPECT_NE(ServerDirectory::decode(document({}, "6")).canonicalSnapshot,
            ServerDirectory::decode(document({})).canonicalSnapshot);
}

TEST(ServerDirectoryTest, SnapshotKeepsOrReplacesByRevisionAndStamp) {
  // Only revision, generatedAt and the server name vary, so two calls with the same three
  // arguments give equal directories.
  auto decode = [](const std::string& revision, const std::string& stamp,
                   const std::string& name = "서울 1") {
    return ServerDirectory::decode(
        document({R"({"id":"a","name":")" + name + R"(","country":"KR","transports":{"openvpn":)" +
                  kEndpoint + "}}"},
                 revision, stamp));
  };
  // True only when accept throws a MemberFailure and leaves the current directory as it was;
  // returning normally, or throwing anything else, gives false.
  auto refused = [](ServerDirectorySnapshot& snapshot, const ServerDirectory& directory) {
    const auto before = snapshot.current;
    try {
      snapshot.accept(directory);
    } catch (const MemberFailure& failure) {
      EXPECT_EQ(failure.kind(), MemberFailure::Kind::invalidResponse);
      EXPECT_EQ(snapshot.current, before);
      return true;
    } catch (...) {
      return false;
    }
    return false;
  };

  // An empty snapshot takes the first valid directory as is.
  ServerDirectorySnapshot snapshot;
  const ServerDirectory first = decode("5", "100");
  snapshot.accept(first);
  EXPECT_EQ(snapshot.current, first);

  snapshot.accept(decode("5", "100"));  // identical: kept
  EXPECT_EQ(snapshot.current, first);
  // A (revision, generatedAt) pair that is not newer never replaces: the same pair with other
  // content, a higher revision with a lower stamp, and a lower revision are all refused.
  EXPECT_TRUE(refused(snapshot, decode("5", "100", "서울 2")));  // same pair, other content
  EXPECT_TRUE(refused(snapshot, decode("6", "99")));             // higher revision, lower stamp
  EXPECT_TRUE(refused(snapshot, decode("4", "101")));            // lower revision
  ServerDirectory sameServersOtherSnapshot = first;
  // Only the canonicalSnapshot differs from the current directory, and that alone is enough for
  // accept to refuse it.
  sameServersOtherSnapshot.canonicalSnapshot.reset();
  EXPECT_TRUE(refused(snapshot, sameServersOtherSnapshot));
  ServerDirectory invalid = decode("7", "100");
  // Revision 7 would otherwise be accepted; changing refreshAfterSeconds from the decoded 30 to 60
  // after decoding makes accept refuse it.
  invalid.refreshAfterSeconds = 60;
  EXPECT_TRUE(refused(snapshot, invalid));

  const ServerDirectory newer = decode("6", "100");  // higher revision, same stamp
  // Replacement needs only that neither number drops: revision 6 with the same stamp replaces, and
  // then the same revision with stamp 101 replaces too.
  snapshot.accept(newer);
  EXPECT_EQ(snapshot.current, newer);
  const ServerDirectory stamped = decode("6", "101");  // same revision, higher stamp
  snapshot.accept(stamped);
  EXPECT_EQ(snapshot.current, stamped);
  // clear empties the snapshot, so the next accept starts over.
  snapshot.clear();
  EXPECT_FALSE(snapshot.current.has_value());
}

TEST(ServerDirectoryTest, NodesAndRowsComeFromOnlineOpenVPNEntries) {
  const ServerDirectory directory = ServerDirectory::decode(document({
      server("on", R"(,"online":true)"),
      server("unsaid"),
      server("off", R"(,"online":false)"),
      server("sstp", "", R"({"sstp":)" + kEndpoint + "}"),
  }));
  // Only the online and unsaid entries become nodes, in document order; the offline entry and the
  // SSTP-only entry are left out.
  const auto nodes = directory.centralOVNodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].id(), "on");
  EXPECT_EQ(nodes[1].id(), "unsaid");
  EXPECT_EQ(nodes[0].host(), "vpn1.example.com");
  EXPECT_EQ(nodes[0].port(), 443);
  // The directory carries no certificate pin, so the nodes built from it have none.
  EXPECT_FALSE(nodes[0].caSHA256().has_value());

  // 64 characters, the length of a SHA-256 digest in hex.
  const std::string pin(64, 'a');
  const std::vector<QualifiedOVNode> pinned = {
      QualifiedOVNode::make("unsaid", "vpn1.example.com", 443, "vpn1.example.com", pin),
      QualifiedOVNode::make("on", "vpn1.example.com", 443, "vpn1.example.com"),  // no pin
      QualifiedOVNode::make("off", "vpn1.example.com", 443, "vpn1.example.com", pin),
      QualifiedOVNode::make("sstp", "vpn1.example.com", 443, "vpn1.example.com", pin),
  };
  // Only "unsaid" yields a row: "on" has a node without a pin, "off" is offline, and "sstp" has no
  // OpenVPN transport. The row takes its name, country and host from the directory and lists the
  // single port and transport.
  const auto rows = directory.qualifiedServers(pinned);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            (MemberServer{"unsaid", "서울 1", "KR", "vpn1.example.com",
                          std::vector<std::int64_t>{443}, std::vector<std::string>{"openvpn"}}));
  const std::vector<QualifiedOVNode> otherPort = {
      QualifiedOVNode::make("unsaid", "vpn1.example.com", 1194, "vpn1.example.com", pin)};
  // The right id and pin with port 1194, against the directory's 443, gives no row.
  EXPECT_TRUE(directory.qualifiedServers(otherPort).empty());
}

TEST(ServerDirectoryTest, MutatedDocumentsAreDecodedOrRefusedWithTheKnownFailures) {
  const std::string base = document({server("seoul-01", R"(,"online":true)"), server("busan-01"),
                                     server("tokyo-01", "", R"({"sstp":)" + kEndpoint + "}")});
  // A fixed seed makes every run try the same mutations, and SCOPED_TRACE prints the bytes of a
  // failing one.
  std::mt19937 random(20261212);
  // JSON punctuation, digits, the letters of true, false and null, a backslash, and the high bytes
  // 0x80 and 0xFF.
  const std::string alphabet = "{}[]\":,0123456789-.eE+truefalsn \\\x80\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = base;
    // One to four edits per round, each a replacement, a deletion of up to 8 bytes, or an
    // insertion.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0:
          bytes[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          // erase stops at the end of the string, so a count past the end just removes the tail.
          bytes.erase(at, 1 + random() % 8);
          break;
        default:
          bytes.insert(at, 1, alphabet[random() % alphabet.size()]);
      }
      // Keeps the text non-empty, so the next random() % bytes.size() never divides by zero.
      if (bytes.empty()) bytes = "{";
    }
    SCOPED_TRACE(bytes);
    try {
      const ServerDirectory directory = ServerDirectory::decode(bytes);
      // A mutated document that still decodes must equal its own validated form. The three known
      // failure types are expected, and any other exception fails the test.
      EXPECT_EQ(directory.validated(), directory);
    } catch (const MemberFailure&) {
    } catch (const OVFailure&) {
    } catch (const JsonError&) {
    }
  }
}

}  // namespace
}  // namespace tesk
