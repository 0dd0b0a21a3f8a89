// Start options: the round trip from an admission reply to the tunnel service's material, and
// every tampering the service refuses.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <json/reader.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TeskCore/openvpn/OVAdmissionParser.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVStartOptions.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Json.hpp"
#include "Testing/TestCertificates.hpp"

namespace tesk {
namespace {

// A self-signed authority certificate in PEM, made fresh for the test run.
std::string makeCertificateAuthority() {
  // A fresh authority for "Test CA"; only its PEM text goes into the reply.
  return testing::TestCertificates::make({"Test CA"}).caPEM;
}

// A client key block as the service sends it: base64 in 64-character lines, final line feed.
std::string makeClientKey() {
  // 300 random bytes, so the key differs on every run; the static Admission generates it once and
  // all tests share it.
  const auto body = crypto::base64Encode(crypto::randomBytes(300));
  std::string out = "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n";
  // Splits the base64 body into 64-character lines, each ending in a line feed, matching what the
  // parser accepts.
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END OpenVPN tls-crypt-v2 client key-----\n";
}

std::string withoutFinalLineFeed(std::string text) {
  // The profile embeds the CA and key without their own final line feed and then adds one, so the
  // expected text strips it here.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Holds one admission reply and its timing: the reply allows 60 s, so the parsed deadline is
// requestedAt + 60, and `now` lies half a second after the request.
struct Admission {
  // The count is checked: the "ticket of 44 characters" case shows one extra character is refused.
  const std::string ticket = "Q2hlY2tlZC1vbmNlLWF0LWFkbWlzc2lvbi1hbmQtbm8";  // 43 characters
  const std::string ca = makeCertificateAuthority();
  const std::string key = makeClientKey();
  const QualifiedOVNode node =
      QualifiedOVNode::make("kr-01", "vpn1.example.net", 443, "vpn1.example.net");
  const double requestedAt = 52000.125;
  const double now = requestedAt + 0.5;

  std::string reply() const {
    Json::Value connection(Json::objectValue);
    connection["serverId"] = "kr-01";
    connection["transport"] = "openvpn-tcp";
    connection["host"] = "vpn1.example.net";
    connection["port"] = 443;
    connection["tlsServerName"] = "vpn1.example.net";
    connection["ca"] = ca;
    connection["tlsCryptV2"] = key;
    Json::Value root(Json::objectValue);
    root["serverId"] = "kr-01";
    root["transport"] = "openvpn-tcp";
    root["validForSeconds"] = 60;
    root["ticket"] = ticket;
    // The session name is derived from the ticket; decoding checks the pair again, so changing
    // either one alone is refused.
    root["sessionName"] = OVAdmissionParser::expectedSessionName(ticket);
    root["connection"] = connection;
    return JsonWriter::write(root);
  }

  // Parses the reply against the expected node and the request and current times.
  OVMaterial material() const { return OVAdmissionParser::parse(reply(), node, requestedAt, now); }
};

const Admission& admission() {
  // One shared instance keeps certificate and key generation to a single time per run.
  static const Admission instance;
  return instance;
}

void expectSameMaterial(const OVMaterial& a, const OVMaterial& b) {
  EXPECT_EQ(a.serverID, b.serverID);
  EXPECT_TRUE(a.profile == b.profile);
  EXPECT_TRUE(a.sessionName == b.sessionName);
  EXPECT_TRUE(a.ticket == b.ticket);
  // Compares the deadlines bit for bit, which also matches two NaNs or tells zero from negative
  // zero where EXPECT_EQ would not.
  EXPECT_EQ(std::memcmp(&a.deadline, &b.deadline, sizeof(double)), 0);
}

// Yields the failure kind thrown by decode, or nothing when decode succeeds; exceptions other than
// OVFailure escape and fail the test.
std::optional<OVFailure::Kind> decodeFailure(const std::optional<OVStartOptions::Dictionary>& o,
                                             double now) {
  try {
    (void)OVStartOptions::decode(o, now);
  } catch (const OVFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

OVStartOptions::Dictionary withPayload(const Json::Value& payload) {
  OVStartOptions::Dictionary options;
  // The serialized payload is the dictionary's only entry, stored as Data under the options key,
  // the form decode reads.
  options.emplace(std::string(OVStartOptions::key),
                  OVStartOptions::Data{JsonWriter::write(payload)});
  return options;
}

Json::Value payloadOf(const OVStartOptions::Dictionary& options) {
  // `at` and `get` throw when the key is missing or holds text instead of Data.
  const auto& data = std::get<OVStartOptions::Data>(options.at(std::string(OVStartOptions::key)));
  Json::Value value;
  std::istringstream in(data.bytes);
  in >> value;
  return value;
}

TEST(OVStartOptions, GoldenRoundTripFromAdmissionReplyToTheServiceMaterial) {
  const auto& a = admission();
  const OVMaterial admitted = a.material();
  // The profile is our template, byte for byte, with the CA and key as the service sent them.
  const std::string expectedProfile =
      "client\ndev tun\nproto tcp-client\nremote vpn1.example.net 443\n"
      "remote-cert-tls server\nverify-x509-name vpn1.example.net name\n"
      "tls-version-min 1.2\nreneg-sec 0\nauth-user-pass\n<ca>\n" +
      withoutFinalLineFeed(a.ca) + "\n</ca>\n<tls-crypt-v2>\n" + withoutFinalLineFeed(a.key) +
      "\n</tls-crypt-v2>\n";
  // The comparison is exact: any extra space or missing line feed fails here.
  ASSERT_TRUE(admitted.profile == expectedProfile);

  const auto options = OVStartOptions::encode(admitted, a.now);
  ASSERT_EQ(options.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<OVStartOptions::Data>(options.begin()->second));
  // The payload carries exactly these five fields and nothing else.
  EXPECT_EQ(options.begin()->first, "tesk.ov.material.v1");
  const auto payload =
      JsonReader().parseObject(std::get<OVStartOptions::Data>(options.begin()->second).bytes);
  EXPECT_EQ(payload.keys(),
            (std::vector<std::string>{"deadline", "profile", "serverID", "sessionName", "ticket"}));

  // The application adds the attempt identifier; the service ignores it here.
  auto delivered = options;
  // A text entry under another key sits alongside the material and does not affect decoding.
  delivered.emplace("attemptID", std::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  const OVMaterial decoded = OVStartOptions::decode(delivered, a.now + 2);
  expectSameMaterial(decoded, admitted);
  // The deadline comes from requestedAt plus the reply's 60 s, not from the time of encoding or
  // decoding.
  EXPECT_EQ(decoded.deadline, a.requestedAt + 60);
}

TEST(OVStartOptions, PrintsItsBytesRedacted) {
  const auto options = OVStartOptions::encode(admission().material(), admission().now);
  std::ostringstream out;
  out << std::get<OVStartOptions::Data>(options.begin()->second);
  // Both the stream operator and the gtest printer show a placeholder, so profile and ticket bytes
  // do not appear in test output.
  EXPECT_EQ(out.str(), "OVStartOptions.Data(<redacted>)");
  EXPECT_EQ(::testing::PrintToString(std::get<OVStartOptions::Data>(options.begin()->second)),
            "OVStartOptions.Data(<redacted>)");
}

TEST(OVStartOptions, EncodingRefusesExpiredMaterial) {
  auto material = admission().material();
  // Encoding at the deadline itself already counts as expired, as does a NaN time.
  for (const double now :
       {material.deadline, material.deadline + 1, std::numeric_limits<double>::quiet_NaN()}) {
    try {
      (void)OVStartOptions::encode(material, now);
      ADD_FAILURE() << "encoded at " << now;
    } catch (const OVFailure& failure) {
      EXPECT_EQ(failure.kind(), OVFailure::Kind::expiredTicket);
    }
  }
  // A 70000-byte profile pushes the serialized payload past 65536 bytes, the size decode also
  // rejects at 65537.
  material.profile = std::string(70000, 'x');
  try {
    (void)OVStartOptions::encode(material, admission().now);
    ADD_FAILURE() << "encoded an oversized payload";
  } catch (const OVFailure& failure) {
    EXPECT_EQ(failure.kind(), OVFailure::Kind::invalidMaterial);
  }
}

TEST(OVStartOptions, DeadlineWindowKeepsTheDeadlineExactlyAsSent) {
  const auto base = payloadOf(OVStartOptions::encode(admission().material(), admission().now));
  // A reading where (deadline - 90) + 90 would land past `now`: found at test time.
  double tricky = 0;
  // Searches non-round values until adding and then subtracting 90 rounds upward; the loop stops
  // at the first such value and the assertion below fails if none turns up before 1e6.
  for (double candidate = 1000; candidate < 1e6; candidate = candidate * 1.0001 + 0.013) {
    if ((candidate + 90) - 90 > candidate) {
      tricky = candidate;
      break;
    }
  }
  ASSERT_NE(tricky, 0);
  // For each time, decode accepts a deadline exactly 90 s ahead and returns it unchanged,
  // including at the rounding-prone value and at a large non-round time.
  for (const double now : {admission().now, tricky, 1e6 + 0.3}) {
    SCOPED_TRACE(now);
    auto payload = base;
    payload["deadline"] = now + 90;
    const auto material = OVStartOptions::decode(withPayload(payload), now);
    EXPECT_EQ(material.deadline, now + 90);
  }
  struct Case {
    double offset;
    std::optional<OVFailure::Kind> expected;
  };
  // Together these show the accepted deadline range is later than now and at most now + 90: more
  // than 90 s ahead, exactly now, or behind now is refused.
  for (const auto& [offset, expected] : std::vector<Case>{
           {90.001, OVFailure::Kind::expiredTicket},
           {0, OVFailure::Kind::expiredTicket},
           {-1, OVFailure::Kind::expiredTicket},
           {0.001, std::nullopt},
       }) {
    SCOPED_TRACE(offset);
    auto payload = base;
    payload["deadline"] = admission().now + offset;
    EXPECT_EQ(decodeFailure(withPayload(payload), admission().now), expected);
  }
  // An infinite current time lies past any deadline.
  EXPECT_EQ(decodeFailure(withPayload(base), std::numeric_limits<double>::infinity()),
            OVFailure::Kind::expiredTicket);
}

TEST(OVStartOptions, TamperedOptionsAreRefused) {
  using Kind = OVFailure::Kind;
  const auto& a = admission();
  const auto options = OVStartOptions::encode(a.material(), a.now);
  const auto base = payloadOf(options);
  // Returns an edit that replaces the first occurrence of `from`; if the text is absent, ASSERT_NE
  // ends only the lambda and marks the test failed.
  const auto replaceInProfile = [](std::string from, std::string to) {
    return [from, to](Json::Value& p) {
      auto profile = p["profile"].asString();
      const auto at = profile.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      profile.replace(at, from.size(), to);
      p["profile"] = profile;
    };
  };
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    Kind expected;
  };
  // Textual changes to the profile, ticket and session name give invalidMaterial; a well-formed
  // but out-of-range port, host or server id gives unqualifiedServer.
  const std::vector<Case> cases = {
      {"carriage returns",
       [](Json::Value& p) {
         std::string crlf;
         for (char c : p["profile"].asString())
           crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         p["profile"] = crlf;
       },
       Kind::invalidMaterial},
      {"trailing space", replaceInProfile("reneg-sec 0\n", "reneg-sec 0 \n"),
       Kind::invalidMaterial},
      {"extra directive",
       replaceInProfile("auth-user-pass\n", "auth-user-pass\nscript-security 2\n"),
       Kind::invalidMaterial},
      {"no final line feed",
       [](Json::Value& p) {
         auto profile = p["profile"].asString();
         profile.pop_back();
         p["profile"] = profile;
       },
       Kind::invalidMaterial},
      {"body runs into the end marker",
       replaceInProfile("\n-----END CERTIFICATE-----", "-----END CERTIFICATE-----"),
       Kind::invalidMaterial},
      {"key label changed",
       replaceInProfile("BEGIN OpenVPN tls-crypt-v2 client key",
                        "BEGIN OpenVPN tls-crypt client key"),
       Kind::invalidMaterial},
      {"port of six digits", replaceInProfile(" 443\n", " 100443\n"), Kind::invalidMaterial},
      {"port 0", replaceInProfile(" 443\n", " 0\n"), Kind::unqualifiedServer},
      {"port 65536", replaceInProfile(" 443\n", " 65536\n"), Kind::unqualifiedServer},
      {"host with an empty label",
       replaceInProfile("remote vpn1.example.net", "remote vpn1..example.net"),
       Kind::unqualifiedServer},
      {"server id outside its alphabet", [](Json::Value& p) { p["serverID"] = "kr 01"; },
       Kind::unqualifiedServer},
      {"ticket changed",
       [](Json::Value& p) {
         auto ticket = p["ticket"].asString();
         // Changes the first character to a different letter so the ticket no longer matches its
         // session name.
         ticket[0] = ticket[0] == 'A' ? 'B' : 'A';
         p["ticket"] = ticket;
       },
       Kind::invalidMaterial},
      {"ticket of 44 characters",
       [](Json::Value& p) { p["ticket"] = p["ticket"].asString() + "A"; }, Kind::invalidMaterial},
      {"session name in upper case",
       [](Json::Value& p) {
         auto name = p["sessionName"].asString();
         for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         p["sessionName"] = name;
       },
       Kind::invalidMaterial},
      {"ticket missing", [](Json::Value& p) { p.removeMember("ticket"); }, Kind::invalidMaterial},
      {"deadline as text", [](Json::Value& p) { p["deadline"] = p["deadline"].asString(); },
       Kind::invalidMaterial},
      {"deadline null", [](Json::Value& p) { p["deadline"] = Json::Value(); },
       Kind::invalidMaterial},
      {"profile not text", [](Json::Value& p) { p["profile"] = 1; }, Kind::invalidMaterial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = base;
    c.change(payload);
    EXPECT_EQ(decodeFailure(withPayload(payload), a.now), c.expected);
  }

  // The dictionary itself.
  OVStartOptions::Dictionary text;
  // The same bytes stored as text instead of Data are refused.
  text.emplace(std::string(OVStartOptions::key),
               std::get<OVStartOptions::Data>(options.begin()->second).bytes);
  OVStartOptions::Dictionary onlyAttempt;
  onlyAttempt.emplace("attemptID", std::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  OVStartOptions::Dictionary notJSON;
  notJSON.emplace(std::string(OVStartOptions::key), OVStartOptions::Data{"{\"profile\":"});
  // Pads the valid JSON with trailing spaces to exactly `size` bytes, which must be at least the
  // current length; whitespace keeps the JSON valid, so only the size decides.
  const auto padded = [&](std::size_t size) {
    auto bytes = std::get<OVStartOptions::Data>(options.begin()->second).bytes;
    bytes.append(size - bytes.size(), ' ');
    OVStartOptions::Dictionary out;
    out.emplace(std::string(OVStartOptions::key), OVStartOptions::Data{bytes});
    return out;
  };
  EXPECT_EQ(decodeFailure(std::nullopt, a.now), Kind::invalidMaterial);
  EXPECT_EQ(decodeFailure(OVStartOptions::Dictionary{}, a.now), Kind::invalidMaterial);
  EXPECT_EQ(decodeFailure(onlyAttempt, a.now), Kind::invalidMaterial);
  EXPECT_EQ(decodeFailure(text, a.now), Kind::invalidMaterial);
  EXPECT_EQ(decodeFailure(notJSON, a.now), Kind::invalidMaterial);
  // 65536 bytes is the largest payload accepted; one byte more is refused.
  EXPECT_EQ(decodeFailure(padded(65536), a.now), std::nullopt);
  EXPECT_EQ(decodeFailure(padded(65537), a.now), Kind::invalidMaterial);
}

}  // namespace
}  // namespace tesk
