/*
 * Tests the OpenVPN admission path: OVAdmissionParser turns a JSON reply into OVMaterial for one
 * QualifiedOVNode, OVAdmissionAPI builds the request body and sorts replies by HTTP status, and
 * OVAdmissionHTTPError turns refusals into two-line messages stamped in UTC+8. Replies start from
 * validReply(), which matches node() field for field and carries a CA made for this run and a
 * fixed tls-crypt-v2 key; each case changes one thing and expects either material or a single
 * failure kind. The parser is given a request time and a current time as plain seconds in doubles.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <json/value.h>

#include "TeskCore/membership/MemberCredentials.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberHTTPReply.hpp"
#include "TeskCore/membership/MemberLogin.hpp"
#include "TeskCore/openvpn/OVAdmissionAPI.hpp"
#include "TeskCore/openvpn/OVAdmissionHTTPError.hpp"
#include "TeskCore/openvpn/OVAdmissionParser.hpp"
#include "TeskCore/openvpn/OVAllocationBinding.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Json.hpp"
#include "Testing/TestCertificates.hpp"

namespace tesk {
namespace {

// A self-signed P-256 CA certificate made for this test run, and the SHA-256 of its DER form.
struct TestCA {
  std::string pem;  // as OpenSSL writes it: 64-column lines, final line feed
  // Hex of the SHA-256 of the certificate's DER bytes, the value a node can carry as its pin.
  std::string derSHA256;
};

// Made once on first use and shared by every test, so the CA in replies, in the expected profile
// and behind the pin cases is one certificate.
const TestCA& testCA() {
  static const TestCA ca = [] {
    auto made = testing::TestCertificates::make({"admission test CA"});
    return TestCA{made.caPEM, testing::TestCertificates::derSHA256Hex(made.caPEM)};
  }();
  return ca;
}

// A PEM block of `bytes` under `label`, 64 base64 characters a line, with a final line feed.
std::string pemOf(std::string_view label, const crypto::Bytes& bytes) {
  const std::string base64 = crypto::base64Encode(bytes);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < base64.size(); i += 64) out += base64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

// 329 bytes of 0x5a wrapped as a PEM block under the tls-crypt-v2 client key label; the bytes are
// a fixed filler.
const std::string& tlsCryptV2Key() {
  static const std::string key =
      pemOf("OpenVPN tls-crypt-v2 client key", crypto::Bytes(329, std::uint8_t{0x5a}));
  return key;
}

// 43 characters of the URL-safe alphabet.
const std::string kTicket = "Zx9_Qm-4rT7vB2nK8pLs0dFh6jWc3yGe5uAo1iN-Xk_";

// The target every reply is checked against: id kr-01, host, port 1194 and the TLS name
// edge.example.test, with an optional CA pin.
QualifiedOVNode node(std::optional<std::string> pin = std::nullopt) {
  return QualifiedOVNode::make("kr-01", "vpn1.example.test", 1194, "edge.example.test",
                               std::move(pin));
}

// A valid "tcp-connect" reply for `node()`.
Json::Value validReply() {
  // Each field naming the server, transport, host, port or TLS name matches node(); the EdgeTable
  // rows change one at a time to show each is compared.
  Json::Value connection(Json::objectValue);
  connection["serverId"] = "kr-01";
  connection["transport"] = "openvpn-tcp";
  connection["host"] = "vpn1.example.test";
  connection["port"] = 1194;
  connection["tlsServerName"] = "edge.example.test";
  connection["ca"] = testCA().pem;
  connection["tlsCryptV2"] = tlsCryptV2Key();
  Json::Value reply(Json::objectValue);
  reply["serverId"] = "kr-01";
  reply["transport"] = "openvpn-tcp";
  reply["validForSeconds"] = 90;
  reply["ticket"] = kTicket;
  // The session name is derived from the ticket, so any case that changes the ticket must
  // recompute it too, as ticketCase does.
  reply["sessionName"] = OVAdmissionParser::expectedSessionName(kTicket);
  reply["connection"] = connection;
  return reply;
}

// The PEM text without its final line feed, as the profile carries it.
std::string chomp(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The outcome of a parse: the material, or the failure kind.
using Outcome = std::variant<OVMaterial, OVFailure::Kind>;

// Turns a thrown OVFailure into its kind so rows compare one value; any other exception still
// escapes and fails the test.
Outcome parseOutcome(std::string_view text, const QualifiedOVNode& target, double requestedAt,
                     double now) {
  try {
    return OVAdmissionParser::parse(text, target, requestedAt, now);
  } catch (const OVFailure& failure) {
    return failure.kind();
  }
}

// With validForSeconds 90 this gives deadlines of 1090.
constexpr double kRequestedAt = 1000;

// The expected value is "tesktcp-" followed by the first 32 hex digits of the SHA-256 of "abc".
TEST(OVAdmissionParserTest, SessionNameIsPrefixAndFirst32HexDigitsOfTicketDigest) {
  EXPECT_EQ(OVAdmissionParser::expectedSessionName("abc"),
            "tesktcp-ba7816bf8f01cfea414140de5dae2223");
}

// The deadline counts from requestedAt, not from now: reading two seconds late still gives 1000 +
// 90 = 1090.
TEST(OVAdmissionParserTest, ValidReplyYieldsMaterialWithTemplateProfile) {
  const std::string text = JsonWriter::write(validReply());
  const OVMaterial material =
      OVAdmissionParser::parse(text, node(), kRequestedAt, kRequestedAt + 2);
  EXPECT_EQ(material.serverID, "kr-01");
  EXPECT_EQ(material.ticket, kTicket);
  EXPECT_EQ(material.sessionName, OVAdmissionParser::expectedSessionName(kTicket));
  EXPECT_EQ(material.deadline, kRequestedAt + 90);
  // Byte for byte, written out here rather than rebuilt with the parser's own builder.
  const std::string expected =
      "client\n"
      "dev tun\n"
      "proto tcp-client\n"
      "remote vpn1.example.test 1194\n"
      "remote-cert-tls server\n"
      "verify-x509-name edge.example.test name\n"
      "tls-version-min 1.2\n"
      "reneg-sec 0\n"
      "auth-user-pass\n"
      "<ca>\n" +
      testCA().pem +
      "</ca>\n"
      "<tls-crypt-v2>\n" +
      tlsCryptV2Key() + "</tls-crypt-v2>\n";
  // The profile carries the CA and key as received, each already ending in a line feed, straight
  // before the closing tag.
  EXPECT_EQ(material.profile, expected);
}

// Each row edits a fresh copy of validReply and may supply another target; failure holds the
// expected kind, or nothing when material must come back. Almost every refusal here is
// invalidMaterial, so the row names carry the distinction.
TEST(OVAdmissionParserTest, EdgeTable) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    std::optional<OVFailure::Kind> failure;  // none: accepted
    // Only the pin rows replace this with a node carrying a pin.
    std::function<QualifiedOVNode()> target = [] { return node(); };
  };
  // Sets a ticket together with its matching session name, so only the ticket rule decides the
  // row.
  const auto ticketCase = [](std::string ticket) {
    return [ticket](Json::Value& r) {
      r["ticket"] = ticket;
      r["sessionName"] = OVAdmissionParser::expectedSessionName(ticket);
    };
  };
  const auto caPEM = [](std::string pem) {
    return [pem](Json::Value& r) { r["connection"]["ca"] = pem; };
  };
  const auto bad = OVFailure::Kind::invalidMaterial;
  // The CA with a CR before every LF; the table expects these line ends to be accepted.
  std::string crlfCA;
  for (char c : testCA().pem) {
    if (c == '\n') crlfCA += '\r';
    crlfCA += c;
  }
  // Pin variants: the digest upper-cased, which must still match, and the digest with its first
  // digit changed, which must not.
  std::string upperPin = testCA().derSHA256;
  for (char& c : upperPin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string otherPin = testCA().derSHA256;
  // Switching between '0' and '1' changes the first digit whatever it was.
  otherPin[0] = otherPin[0] == '0' ? '1' : '0';

  // Limits shown: validForSeconds an integer from 1 to 90, refusing 90.0, a string and null; a
  // ticket of exactly 43 URL-safe characters; a session name of the prefix and 32 lower-case
  // digits for this very ticket; a CA block labelled CERTIFICATE with at most one final line feed,
  // no blank or lone CR, a body of at least 32 bytes, valid base64 and a size within 16384 bytes.
  // The 32-byte body of 7s is no certificate, yet it is accepted without a pin. Unknown keys are
  // ignored.
  const std::vector<Case> cases = {
      {"valid", [](Json::Value&) {}, std::nullopt},
      {"validForSeconds 1", [](Json::Value& r) { r["validForSeconds"] = 1; }, std::nullopt},
      {"validForSeconds 0", [](Json::Value& r) { r["validForSeconds"] = 0; }, bad},
      {"validForSeconds 91", [](Json::Value& r) { r["validForSeconds"] = 91; }, bad},
      {"validForSeconds 90.0", [](Json::Value& r) { r["validForSeconds"] = 90.0; }, bad},
      {"validForSeconds string", [](Json::Value& r) { r["validForSeconds"] = "90"; }, bad},
      {"validForSeconds null", [](Json::Value& r) { r["validForSeconds"] = Json::nullValue; }, bad},
      {"ticket 42", ticketCase(kTicket.substr(0, 42)), bad},
      {"ticket 44", ticketCase(kTicket + "A"), bad},
      {"ticket with +", ticketCase("+" + kTicket.substr(1)), bad},
      {"ticket with /", ticketCase(kTicket.substr(0, 42) + "/"), bad},
      {"ticket then LF", ticketCase(kTicket + "\n"), bad},
      {"session name upper-case hex",
       [](Json::Value& r) {
         // Upper-cases only what follows the 8-character prefix; the assertion makes sure the
         // digits held letters to change.
         std::string name = OVAdmissionParser::expectedSessionName(kTicket);
         for (std::size_t i = 8; i < name.size(); ++i)
           name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
         ASSERT_NE(name, OVAdmissionParser::expectedSessionName(kTicket));
         r["sessionName"] = name;
       },
       bad},
      {"session name of 64 digits",
       [](Json::Value& r) { r["sessionName"] = "tesktcp-" + crypto::sha256Hex(kTicket); }, bad},
      {"session name of another ticket",
       [](Json::Value& r) { r["sessionName"] = OVAdmissionParser::expectedSessionName("x"); }, bad},
      {"CA with CRLF line ends", caPEM(crlfCA), std::nullopt},
      {"CA without final LF", caPEM(chomp(testCA().pem)), std::nullopt},
      {"CA with two final LFs", caPEM(testCA().pem + "\n"), bad},
      {"CA body of 32 bytes", caPEM(pemOf("CERTIFICATE", crypto::Bytes(32, 7))), std::nullopt},
      {"CA body of 31 bytes", caPEM(pemOf("CERTIFICATE", crypto::Bytes(31, 7))), bad},
      {"CA with another label", caPEM(pemOf("X509 CRL", crypto::Bytes(64, 7))), bad},
      {"CA with a space in its body",
       [](Json::Value& r) {
         std::string pem = testCA().pem;
         // The first line feed ends the header, so the blank lands after the first four base64
         // characters.
         pem.insert(pem.find('\n') + 5, " ");
         r["connection"]["ca"] = pem;
       },
       bad},
      {"CA with a lone CR", caPEM(chomp(testCA().pem) + "\r"), bad},
      {"CA header only", caPEM("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----"), bad},
      {"CA over 16384 bytes", caPEM(pemOf("CERTIFICATE", crypto::Bytes(12300, 7))), bad},
      {"CA not base64",
       caPEM("-----BEGIN CERTIFICATE-----\nQUJD=QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJD\n"
             "-----END CERTIFICATE-----\n"),
       bad},
      {"key with the CA's label",
       [](Json::Value& r) { r["connection"]["tlsCryptV2"] = testCA().pem; }, bad},
      {"pin in upper case", [](Json::Value&) {}, std::nullopt,
       [upperPin] { return node(upperPin); }},
      {"pin with colons", [](Json::Value&) {}, std::nullopt,
       [] {
         // Writes the digest as 32 colon-separated pairs, which must still match the CA.
         std::string pin;
         for (std::size_t i = 0; i < 64; i += 2) {
           pin += (i ? ":" : "") + testCA().derSHA256.substr(i, 2);
         }
         return node(pin);
       }},
      {"pin of another CA", [](Json::Value&) {}, bad, [otherPin] { return node(otherPin); }},
      {"extra keys",
       [](Json::Value& r) {
         r["extra"] = Json::Value(Json::arrayValue);
         r["connection"]["note"] = "ignored";
         r["connection"]["options"] = Json::Value(Json::objectValue);
       },
       std::nullopt},
      {"missing tlsCryptV2", [](Json::Value& r) { r["connection"].removeMember("tlsCryptV2"); },
       bad},
      {"missing ca", [](Json::Value& r) { r["connection"].removeMember("ca"); }, bad},
      {"missing connection", [](Json::Value& r) { r.removeMember("connection"); }, bad},
      {"missing ticket", [](Json::Value& r) { r.removeMember("ticket"); }, bad},
      {"other server id", [](Json::Value& r) { r["serverId"] = "kr-02"; }, bad},
      {"other connection server id", [](Json::Value& r) { r["connection"]["serverId"] = "kr-02"; },
       bad},
      {"other transport", [](Json::Value& r) { r["transport"] = "openvpn-udp"; }, bad},
      {"other connection transport",
       [](Json::Value& r) { r["connection"]["transport"] = "openvpn-udp"; }, bad},
      {"other host", [](Json::Value& r) { r["connection"]["host"] = "vpn2.example.test"; }, bad},
      {"other port", [](Json::Value& r) { r["connection"]["port"] = 443; }, bad},
      {"port as string", [](Json::Value& r) { r["connection"]["port"] = "1194"; }, bad},
      {"other TLS name",
       [](Json::Value& r) { r["connection"]["tlsServerName"] = "vpn1.example.test"; }, bad},
  };
  // Now is half a second after the request, well inside the window, so only the edited field
  // decides the outcome.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value reply = validReply();
    c.change(reply);
    const Outcome outcome =
        parseOutcome(JsonWriter::write(reply), c.target(), kRequestedAt, kRequestedAt + 0.5);
    if (c.failure) {
      ASSERT_TRUE(std::holds_alternative<OVFailure::Kind>(outcome));
      EXPECT_EQ(std::get<OVFailure::Kind>(outcome), *c.failure)
          << OVFailure::name(std::get<OVFailure::Kind>(outcome));
    } else {
      ASSERT_TRUE(std::holds_alternative<OVMaterial>(outcome))
          << OVFailure::name(std::get<OVFailure::Kind>(outcome));
    }
  }
}

// A CRLF CA is written with plain line feeds: the profile holds no CR and contains the CA exactly
// as its LF text. Here now equals requestedAt, zero elapsed time, which is also accepted.
TEST(OVAdmissionParserTest, CAWithCRLFIsWrittenWithLineFeeds) {
  Json::Value reply = validReply();
  std::string crlf;
  for (char c : testCA().pem) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  reply["connection"]["ca"] = crlf;
  const OVMaterial material =
      OVAdmissionParser::parse(JsonWriter::write(reply), node(), kRequestedAt, kRequestedAt);
  EXPECT_EQ(material.profile.find('\r'), std::string::npos);
  EXPECT_NE(material.profile.find("<ca>\n" + testCA().pem + "</ca>\n"), std::string::npos);
}

// The limit is 50000 bytes of raw text, applied before decoding: 50000 passes, 50001 fails, and so
// does a 50000-byte reply with one trailing blank that a JSON reader would otherwise skip.
TEST(OVAdmissionParserTest, SizeLimitHoldsBeforeDecoding) {
  const std::string base = JsonWriter::write(validReply());
  ASSERT_LT(base.size(), 49000u);
  // Filler inside an extra key: the reply stays a valid object of exactly the length.
  const auto ofLength = [&](std::size_t length) {
    Json::Value reply = validReply();
    // An empty filler first measures the bare reply; each 'f' needs no escaping, so the text then
    // grows by exactly one byte per filler byte.
    reply["filler"] = "";
    const std::size_t bare = JsonWriter::write(reply).size();
    reply["filler"] = std::string(length - bare, 'f');
    std::string text = JsonWriter::write(reply);
    EXPECT_EQ(text.size(), length);
    return text;
  };
  EXPECT_TRUE(std::holds_alternative<OVMaterial>(
      parseOutcome(ofLength(50000), node(), kRequestedAt, kRequestedAt)));
  EXPECT_EQ(
      std::get<OVFailure::Kind>(parseOutcome(ofLength(50001), node(), kRequestedAt, kRequestedAt)),
      OVFailure::Kind::invalidMaterial);
  // One trailing blank makes an otherwise valid text one byte too long.
  EXPECT_EQ(std::get<OVFailure::Kind>(
                parseOutcome(ofLength(50000) + " ", node(), kRequestedAt, kRequestedAt)),
            OVFailure::Kind::invalidMaterial);
}

// With validForSeconds 90, reading at requestedAt + 89 still gives material, and from + 90 on it
// is expiredTicket, so the window's end is exclusive. A now before requestedAt, or any NaN or
// infinite time, is invalidMaterial rather than an expiry.
TEST(OVAdmissionParserTest, TimeWindow) {
  const std::string text = JsonWriter::write(validReply());  // validForSeconds 90
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  const Outcome late = parseOutcome(text, node(), kRequestedAt, kRequestedAt + 89);
  ASSERT_TRUE(std::holds_alternative<OVMaterial>(late));
  // Deadline minus now: 1090 - 1089 = 1 second.
  EXPECT_EQ(std::get<OVMaterial>(late).deadline - (kRequestedAt + 89), 1.0);

  struct Case {
    double requestedAt, now;
    OVFailure::Kind failure;
  };
  const Case cases[] = {
      {kRequestedAt, kRequestedAt + 90, OVFailure::Kind::expiredTicket},
      {kRequestedAt, kRequestedAt + 500, OVFailure::Kind::expiredTicket},
      {kRequestedAt, kRequestedAt - 0.5, OVFailure::Kind::invalidMaterial},  // reply before request
      {nan, kRequestedAt, OVFailure::Kind::invalidMaterial},
      {kRequestedAt, nan, OVFailure::Kind::invalidMaterial},
      {kRequestedAt, inf, OVFailure::Kind::invalidMaterial},
      {-inf, kRequestedAt, OVFailure::Kind::invalidMaterial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.requestedAt << " -> " << c.now);
    const Outcome outcome = parseOutcome(text, node(), c.requestedAt, c.now);
    ASSERT_TRUE(std::holds_alternative<OVFailure::Kind>(outcome));
    EXPECT_EQ(std::get<OVFailure::Kind>(outcome), c.failure);
  }
}

// Empty text, non-object JSON, a truncated object and an object missing most keys all fail with
// the same invalidMaterial kind.
TEST(OVAdmissionParserTest, NonObjectRepliesAreInvalidMaterial) {
  for (const char* text : {"", "null", "[]", "\"x\"", "{", "{\"serverId\":\"kr-01\"}"}) {
    SCOPED_TRACE(text);
    const Outcome outcome = parseOutcome(text, node(), kRequestedAt, kRequestedAt);
    ASSERT_TRUE(std::holds_alternative<OVFailure::Kind>(outcome));
    EXPECT_EQ(std::get<OVFailure::Kind>(outcome), OVFailure::Kind::invalidMaterial);
  }
}

// --- the request ---

MemberLogin loginOffering(const QualifiedOVNode& target) {
  // Offers exactly the target: the same id, the host as endpoint, its single port and the openvpn
  // protocol, under registration id 42.
  MemberServer server;
  server.id = target.id();
  server.name = "서울 1";
  server.country = "KR";
  server.endpoint = target.host();
  server.ports = std::vector<std::int64_t>{target.port()};
  server.protocols = std::vector<std::string>{"openvpn"};
  return MemberLogin{42, "tcp-sstp-v1", std::nullopt, {server}, std::nullopt};
}

// Returns the MemberFailure kind the action threw, or nothing if it returned; other exceptions
// escape to the test.
std::optional<MemberFailure::Kind> memberFailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const MemberFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

// The body has exactly username, password, deviceId and serverId, with an allocation object of
// only mode and requestId when a binding is given. Blanks around the user name are trimmed, while
// the password's quote and slash come back unchanged after writing and reading.
TEST(OVAdmissionAPITest, BodyCarriesTheAllocationOnlyWithABinding) {
  const OVAdmissionAPI api = OVAdmissionAPI::make("macos:DEVICE-1", AppleClientPlatform::macOS);
  const MemberCredentials credentials{"  member01 ", "pa\"ss/word"};
  const QualifiedOVNode target = node();

  const JsonObject plain =
      JsonReader().parseObject(api.requestBody(credentials, loginOffering(target), target, {}));
  plain.requireExactKeys({"username", "password", "deviceId", "serverId"});
  EXPECT_EQ(plain.requireString("username"), "member01");  // after the user-name rule
  EXPECT_EQ(plain.requireString("password"), "pa\"ss/word");
  EXPECT_EQ(plain.requireString("deviceId"), "macos:DEVICE-1");
  EXPECT_EQ(plain.requireString("serverId"), "kr-01");

  const auto binding = OVAllocationBinding::make("fallback", "0123456789abcdef0123456789abcdef");
  const JsonObject bound = JsonReader().parseObject(
      api.requestBody(credentials, loginOffering(target), target, binding));
  bound.requireExactKeys({"username", "password", "deviceId", "serverId", "allocation"});
  const JsonObject allocation = bound.requireObject("allocation");
  allocation.requireExactKeys({"mode", "requestId"});
  EXPECT_EQ(allocation.requireString("mode"), "fallback");
  EXPECT_EQ(allocation.requireString("requestId"), "0123456789abcdef0123456789abcdef");
}

// make refuses a device id whose prefix names another platform, or with nothing after the colon.
// requestBody takes a password of 1 to 4096 bytes counted in UTF-8 bytes, a user name of up to
// 1024 bytes that is not all blanks, and reports an inner space as usernameFormatting.
TEST(OVAdmissionAPITest, InputChecks) {
  EXPECT_EQ(
      memberFailureOf([] { OVAdmissionAPI::make("ios:DEVICE-1", AppleClientPlatform::macOS); }),
      MemberFailure::Kind::invalidInput);
  EXPECT_EQ(memberFailureOf([] { OVAdmissionAPI::make("macos:", AppleClientPlatform::macOS); }),
            MemberFailure::Kind::invalidInput);

  const OVAdmissionAPI api("macos:DEVICE-1");
  const QualifiedOVNode target = node();
  // Credentials are captured by value because the returned lambda outlives this call; api and
  // target live for the whole test.
  const auto body = [&](MemberCredentials credentials) {
    return [&api, &target, credentials] {
      (void)api.requestBody(credentials, loginOffering(target), target, {});
    };
  };
  const std::string korean = "가";  // three UTF-8 bytes
  EXPECT_EQ(memberFailureOf(body({"member", ""})), MemberFailure::Kind::invalidInput);
  EXPECT_EQ(memberFailureOf(body({"member", std::string(4096, 'p')})), std::nullopt);
  EXPECT_EQ(memberFailureOf(body({"member", std::string(4097, 'p')})),
            MemberFailure::Kind::invalidInput);
  std::string password;
  // 1366 characters of three bytes each make 1366 × 3 = 4098 bytes, over the limit in bytes though
  // far under it in characters.
  for (int i = 0; i < 1366; ++i) password += korean;  // 4098 bytes in 1366 characters
  EXPECT_EQ(memberFailureOf(body({"member", password})), MemberFailure::Kind::invalidInput);
  EXPECT_EQ(memberFailureOf(body({std::string(1024, 'u'), "p"})), std::nullopt);
  EXPECT_EQ(memberFailureOf(body({std::string(1025, 'u'), "p"})),
            MemberFailure::Kind::invalidInput);
  EXPECT_EQ(memberFailureOf(body({"   ", "p"})), MemberFailure::Kind::invalidInput);
  EXPECT_EQ(memberFailureOf(body({"mem ber", "p"})), MemberFailure::Kind::usernameFormatting);

  // A node the login does not offer, and a login that fails its own validation.
  const QualifiedOVNode other = QualifiedOVNode::make("kr-09", "vpn9.example.test", 1194, "n");
  try {
    (void)api.requestBody({"member", "p"}, loginOffering(target), other, {});
    ADD_FAILURE() << "an unoffered node was accepted";
  } catch (const OVFailure& failure) {
    EXPECT_EQ(failure.kind(), OVFailure::Kind::unqualifiedServer);
  }
  // A registration id of 0 makes the login fail its own checks, reported as invalidResponse.
  MemberLogin broken = loginOffering(target);
  broken.registrationId = 0;
  EXPECT_EQ(memberFailureOf([&] {
              (void)api.requestBody({"member", "p"}, broken, target, {});
            }),
            MemberFailure::Kind::invalidResponse);
}

// --- refusals ---

// 2025-03-01T04:34:56Z, which is 12:34:56 in China.
const auto kObservedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1740803696));

// chinaTime writes the instant at UTC+8 in whole seconds, dropping rather than rounding the
// fraction, so 999 ms more stays on :56, and it moves into the next year when the offset crosses
// midnight at the year's end.
TEST(OVAdmissionHTTPErrorTest, ChinaTimeIsUTCPlusEight) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  EXPECT_EQ(OVAdmissionHTTPError::chinaTime(kObservedAt), "2025-03-01T12:34:56+08:00");
  EXPECT_EQ(OVAdmissionHTTPError::chinaTime(kObservedAt + std::chrono::milliseconds(999)),
            "2025-03-01T12:34:56+08:00");
  // 2025-12-31T20:00:00Z is already the next year in China.
  EXPECT_EQ(OVAdmissionHTTPError::chinaTime(system_clock::time_point(seconds(1767211200))),
            "2026-01-01T04:00:00+08:00");
}

// Each status has its own first line; the second is OV-HTTP-<status>, the server id and the UTC+8
// time joined by separator bytes. what() and message() give both lines, while description() and
// gtest printing give only the second.
TEST(OVAdmissionHTTPErrorTest, MessagesByStatus) {
  const std::string time = "2025-03-01T12:34:56+08:00";
  struct Case {
    std::int64_t status;
    std::string firstLine;
  };
  const Case cases[] = {
      {401, "아이디 또는 비밀번호를 확인해주세요."},
      {403, "이 계정 또는 기기의 이용 권한을 확인해주세요."},
      {429, "요청이 많습니다. 잠시 후 다시 시도해주세요."},
      {500, "OV 연결 정보 발급에 실패했습니다."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const OVAdmissionHTTPError error =
        OVAdmissionHTTPError::fromReply(c.status, "", "kr-01", kObservedAt);
    const std::string second =
        "OV-HTTP-" + std::to_string(c.status) + " \xC2\xB7 kr-01 \xC2\xB7 " + time;
    EXPECT_EQ(error.message(), c.firstLine + "\n" + second);
    EXPECT_STREQ(error.what(), error.message().c_str());
    EXPECT_EQ(error.description(), second);
    EXPECT_EQ(::testing::PrintToString(error), second);
    EXPECT_EQ(error.status(), c.status);
    EXPECT_EQ(error.serverID(), "kr-01");
    EXPECT_EQ(error.observedAtChinaTime(), time);
  }
}

// Statuses from 100 to 599 are kept and anything outside becomes 0. A 503 allows a retry unless
// its body's code is AUTH_BUSY, and a 401 does not allow one.
TEST(OVAdmissionHTTPErrorTest, StatusOutsideHTTPRangeIsZeroAndRetryFollowsCapacityPolicy) {
  EXPECT_EQ(OVAdmissionHTTPError::fromReply(99, "", "a", kObservedAt).status(), 0);
  EXPECT_EQ(OVAdmissionHTTPError::fromReply(600, "", "a", kObservedAt).status(), 0);
  EXPECT_EQ(OVAdmissionHTTPError::fromReply(100, "", "a", kObservedAt).status(), 100);
  EXPECT_EQ(OVAdmissionHTTPError::fromReply(599, "", "a", kObservedAt).status(), 599);
  EXPECT_TRUE(OVAdmissionHTTPError::fromReply(503, "{}", "a", kObservedAt).permitsRetry());
  EXPECT_FALSE(OVAdmissionHTTPError::fromReply(503, R"({"code":"AUTH_BUSY"})", "a", kObservedAt)
                   .permitsRetry());
  EXPECT_FALSE(OVAdmissionHTTPError::fromReply(401, "", "a", kObservedAt).permitsRetry());
}

// Only status 200 yields material. A 409 whose body code is SERVER_CAPACITY_FULL becomes an
// OVFailure of kind serverCapacityFull; other non-200 replies, even a 201 carrying valid material,
// throw OVAdmissionHTTPError with their status and the server id, and only the 409 among them
// permits a retry.
TEST(OVAdmissionAPITest, ReplyStatuses) {
  const QualifiedOVNode target = node();
  const std::string valid = JsonWriter::write(validReply());
  const MemberHTTPReply ok{200, valid, std::nullopt};
  EXPECT_EQ(
      OVAdmissionAPI::readReply(ok, target, kRequestedAt, kRequestedAt + 1, kObservedAt).ticket,
      kTicket);
  try {
    (void)OVAdmissionAPI::readReply(409, R"({"code":"SERVER_CAPACITY_FULL"})", target, kRequestedAt,
                                    kRequestedAt, kObservedAt);
    ADD_FAILURE() << "a full server was not reported";
  } catch (const OVFailure& failure) {
    EXPECT_EQ(failure.kind(), OVFailure::Kind::serverCapacityFull);
  }
  // A valid material under another status is still a refusal.
  for (std::int64_t status : {201, 409, 401, 500}) {
    SCOPED_TRACE(status);
    try {
      const MemberHTTPReply refusal{status, status == 201 ? valid : "{}", 30};
      (void)OVAdmissionAPI::readReply(refusal, target, kRequestedAt, kRequestedAt, kObservedAt);
      ADD_FAILURE() << "accepted";
    } catch (const OVAdmissionHTTPError& error) {
      EXPECT_EQ(error.status(), status);
      EXPECT_EQ(error.serverID(), "kr-01");
      EXPECT_EQ(error.permitsRetry(), status == 409);
    }
  }
}

}  // namespace
}  // namespace tesk
