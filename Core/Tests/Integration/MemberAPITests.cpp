// The membership API requests: bodies as the server receives them, the error-reply mapping and
// the argument checks, over the real transport and TLS.
#include <json/value.h>

#include <functional>
#include <set>

#include "MembershipHTTPSFixture.hpp"
#include "TeskCore/membership/MemberAPI.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {
namespace {

using testing::FakeReply;
using Kind = MemberFailure::Kind;

// A well-formed macOS device ID; the constructor refuses an ID with another platform's prefix or
// with nothing after the prefix, as the end of RefusedArgumentsSendNothing shows.
constexpr const char* kDeviceID = "macos:0f8e4c1a-6b2d-4e7f-9a3c-5d1e2f3a4b5c";

// Login reply with an unknown "extra" key; the login still succeeds with registration 42, so
// unknown keys in this reply are tolerated.
const char* kLoginReply = R"({"registrationId":42,"transportPolicy":"tcp-sstp-v1",
  "selectedServerId":"seoul-01","tcpServers":["seoul-01"],"extra":"ignored",
  "servers":[{"id":"seoul-01","name":"서울 1","country":"KR","endpoint":"vpn1.example.com:443",
              "ports":[443],"protocols":["openvpn"]}]})";

// Directory reply; DirectoryRequestMapsEveryUnusableReply shows that an extra top-level key in it
// is refused, unlike the login reply.
const char* kDirectory = R"({"schemaVersion":1,"revision":5,"generatedAt":1700000000,
  "refreshAfterSeconds":30,"maxCacheAgeSeconds":300,"servers":[{"id":"seoul-01","name":"서울 1",
  "country":"대한민국","transports":{"openvpn":{"host":"vpn1.example.com","port":443,
  "tlsName":"vpn1.example.com"}}}]})";

class MemberAPITest : public MembershipHTTPSTest {
 protected:
  MemberAPI api{transport, kDeviceID, AppleClientPlatform::macOS};
  // The user name carries a leading blank and a trailing newline; every body must hold "member01",
  // so outer whitespace is trimmed before sending.
  MemberCredentials credentials{" member01\n", kPassword};
  // Revocation target: registration 7, flagged as not the current device.
  RegisteredDevice other{7, "ios", std::nullopt, false};

  // The body the server received for the only request so far, parsed.
  JsonObject receivedBody() {
    // EXPECT_EQ records a miss but carries on, so the throw stops parseObject from reading a
    // request that is not there.
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) throw std::runtime_error("nothing was sent");
    return JsonReader().parseObject(requests.back().body);
  }

  // Runs the operation, narrows whatever it threw to a MemberFailure and returns its kind, or
  // nullopt if nothing was thrown or the failure was of another type.
  std::optional<Kind> kindOf(std::function<Async<void>()> operation) {
    auto failure = memberFailure(failureOf(operation()));
    return failure ? std::optional<Kind>(failure->kind()) : std::nullopt;
  }
};

// For each endpoint one successful call is made; the received body must have exactly the listed
// keys, and each value is checked against the inputs.
TEST_F(MemberAPITest, EachBodyHasExactlyItsKeys) {
  server.script("device-login", FakeReply::json(200, kLoginReply));
  server.script("account-profile",
                FakeReply::json(200, R"({"username":"member01","deviceLimit":3})"));
  server.script("device-session", FakeReply::json(200, R"({"valid":true})"));
  server.script("device-logout", FakeReply::json(200, "{}"));
  server.script("device-revoke-selected", FakeReply::json(200, R"({"revoked":true})"));
  server.script("server-directory", FakeReply::json(200, kDirectory));

  struct Case {
    const char* path;
    std::function<Async<void>()> call;
    std::vector<std::string> keys;
  };
  auto& api = this->api;
  auto& credentials = this->credentials;
  auto& other = this->other;
  // Named: g++ 12 mishandles a braced list inside a co_await expression.
  const std::vector<std::string> nodes = {"seoul-02", "seoul-01"};
  const Case cases[] = {
      {"device-login",
       [&]() -> Async<void> {
         const auto login = co_await api.login(credentials, nodes);
         EXPECT_EQ(login.registrationId, 42);
       },
       {"deviceId", "password", "platform", "supportedTransportNodes", "transportPolicy",
        "username"}},
      {"account-profile",
       [&]() -> Async<void> {
         const auto profile = co_await api.profile(credentials);
         EXPECT_EQ(profile.deviceLimit, 3);
       },
       {"password", "username"}},
      {"device-session",
       [&]() -> Async<void> { EXPECT_TRUE(co_await api.session(credentials, 42, false)); },
       {"deviceId", "password", "registrationId", "userActive", "username"}},
      {"device-logout",
       [&]() -> Async<void> { co_await api.logout(credentials, 42); },
       {"deviceId", "password", "registrationId", "username"}},
      {"device-revoke-selected",
       [&]() -> Async<void> { co_await api.revoke(other, credentials, true); },
       {"confirmed", "deviceId", "password", "targetRegistrationId", "username"}},
      {"server-directory",
       [&]() -> Async<void> {
         const auto directory = co_await api.directory(credentials, 42);
         EXPECT_EQ(directory.revision, 5);
       },
       {"deviceId", "directoryVersion", "password", "registrationId", "username"}},
  };
  // Records are cleared before each call, so receivedBody sees only this call's request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server.clearRecords();
    run(c.call());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.path);
    const JsonObject body = receivedBody();
    // The key lists are in alphabetical order and must match exactly, so an added or missing field
    // fails the case.
    EXPECT_EQ(body.keys(), c.keys);
    EXPECT_EQ(body.requireString("username"), "member01");  // after the user-name rule
    EXPECT_EQ(body.requireString("password"), kPassword);
    if (body.contains("deviceId")) {
      EXPECT_EQ(body.requireString("deviceId"), kDeviceID);
    }
    if (body.contains("platform")) {
      EXPECT_EQ(body.requireString("platform"), "macos");
    }
    if (body.contains("transportPolicy")) {
      EXPECT_EQ(body.requireString("transportPolicy"), "tcp-sstp-v1");
      // The node list is sent in the order given, not sorted.
      EXPECT_EQ(body.requireStrings("supportedTransportNodes"),
                (std::vector<std::string>{"seoul-02", "seoul-01"}));
    }
    if (body.contains("registrationId")) {
      EXPECT_EQ(body.requireInt64("registrationId"), 42);
    }
    if (body.contains("userActive")) {
      // The session call above passed false, and the body carries it unchanged.
      EXPECT_FALSE(body.requireBool("userActive"));
    }
    if (body.contains("targetRegistrationId")) {
      EXPECT_EQ(body.requireInt64("targetRegistrationId"), 7);
      EXPECT_TRUE(body.requireBool("confirmed"));
    }
    if (body.contains("directoryVersion")) {
      // Every directory request here sends directoryVersion 1.
      EXPECT_EQ(body.requireInt64("directoryVersion"), 1);
    }
  }
  // The base fixture's capture must have recorded log lines from these requests.
  std::lock_guard lock(linesMutex_);
  EXPECT_FALSE(lines_.empty()) << "the capture saw the requests' log lines";
}

TEST_F(MemberAPITest, ErrorRepliesMapToFailures) {
  // Three devices: one with current false, one with lastSeen and current true, and one with
  // neither optional field, which maps to nullopt for both.
  const std::string threeDevices =
      R"({"code":"DEVICE_LIMIT","devices":[{"registrationId":3,"platform":"ios","current":false},
      {"registrationId":4,"platform":"macos","lastSeen":"어제","current":true},
      {"registrationId":5,"platform":"Android"}]})";
  const std::vector<RegisteredDevice> expectedDevices = {
      {3, "ios", std::nullopt, false},
      {4, "macos", "어제", true},
      {5, "Android", std::nullopt, std::nullopt},
  };
  struct Case {
    int status;
    std::string body;
    MemberFailure expected;
  };
  // A readable DEVICE_LIMIT body gives deviceLimit under 409, 401 or 429. A repeated registration
  // ID makes the list invalidResponse. On 429 any other code is rateLimited, and 403 without a
  // known code is accessDenied. When the devices field is unreadable the code is dropped, which
  // leaves serviceUnavailable.
  const Case cases[] = {
      {409, threeDevices, MemberFailure::deviceLimit(expectedDevices)},
      {401, threeDevices, MemberFailure::deviceLimit(expectedDevices)},
      {429, threeDevices, MemberFailure::deviceLimit(expectedDevices)},
      {409, R"({"code":"DEVICE_LIMIT"})", MemberFailure::deviceLimit({})},
      {409,
       R"({"code":"DEVICE_LIMIT","devices":[{"registrationId":3,"platform":"ios"},
          {"registrationId":3,"platform":"macos"}]})",
       MemberFailure(Kind::invalidResponse)},
      {403, R"({"code":"DEVICE_REVOKED"})", MemberFailure(Kind::deviceRevoked)},
      {403, R"({"code":"DEVICE_LIST_CHANGED"})", MemberFailure(Kind::deviceListChanged)},
      {403, R"({"code":"SOMETHING"})", MemberFailure(Kind::accessDenied)},
      {403, "forbidden", MemberFailure(Kind::accessDenied)},
      {401, "{}", MemberFailure(Kind::invalidCredentials)},
      {429, R"({"code":"DEVICE_REVOKED"})", MemberFailure(Kind::rateLimited)},
      {429, "slow down", MemberFailure(Kind::rateLimited)},
      {404, "{}", MemberFailure(Kind::serviceUnavailable)},
      {500, "", MemberFailure(Kind::serviceUnavailable)},
      {409, R"({"code":"DEVICE_LIMIT","devices":"none"})",  // unreadable: no code
       MemberFailure(Kind::serviceUnavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.body);
    server.script("device-login", FakeReply::json(c.status, c.body));
    // Each case replaces the device-login script, so the login sees only that case's reply.
    const auto failure = memberFailure(failureOf(api.login(credentials, {"seoul-01"})));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, c.expected);
  }
  // 256 listed devices are carried; the mapping is the same on every path.
  Json::Value many(Json::objectValue);
  many["code"] = "DEVICE_LIMIT";
  // Registration IDs 1 to 256 are all distinct, because a repeated ID makes the whole list
  // invalidResponse.
  for (int i = 1; i <= 256; ++i) {
    Json::Value device(Json::objectValue);
    device["registrationId"] = i;
    device["platform"] = "ios";
    many["devices"].append(device);
  }
  server.script("device-session", FakeReply::json(409, JsonWriter::write(many)));
  const auto failure = memberFailure(failureOf(api.session(credentials, 1, true)));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), Kind::deviceLimit);
  EXPECT_EQ(failure->devices().size(), 256u);
}

// Every case is refused before any connection; the checks after the loop require zero TLS
// handshakes and zero requests.
TEST_F(MemberAPITest, RefusedArgumentsSendNothing) {
  const MemberCredentials emptyPassword{"member01", ""};
  const MemberCredentials longPassword{"member01", std::string(4097, 'p')};
  // 1020 letters plus five blanks make 1025 bytes as typed, so the limit is applied before
  // trimming: this name is refused although it would trim to 1020.
  const MemberCredentials longName{std::string(1020, 'a') + "     ", kPassword};
  const MemberCredentials spaced{"mem ber", kPassword};
  // U+200D is an invisible joiner; a name that contains it is usernameFormatting, not
  // invalidInput.
  const MemberCredentials invisible{"member\u200D01", kPassword};
  // A name made only of whitespace trims to nothing and is invalidInput.
  const MemberCredentials blank{" \t", kPassword};
  std::vector<std::string> tooMany;
  // 257 node names, one more than the 256 that the refusal implies is the limit.
  for (int i = 0; i < 257; ++i) tooMany.push_back("node-" + std::to_string(i));
  RegisteredDevice current{8, "macos", std::nullopt, true};
  // A device whose current flag is absent is refused as if it were the current device.
  RegisteredDevice unflagged{9, "macos", std::nullopt, std::nullopt};
  RegisteredDevice unregistered{0, "macos", std::nullopt, false};
  auto& api = this->api;
  auto& credentials = this->credentials;
  auto& other = this->other;
  // Named: g++ 12 mishandles a braced list inside a co_await expression.
  const std::vector<std::string> none;
  const std::vector<std::string> longNode = {std::string(129, 'n')};
  const std::vector<std::string> emptyNode = {""};
  const std::vector<std::string> repeated = {"a", "a"};
  const std::vector<std::string> oneNode = {"seoul-01"};

  struct Case {
    const char* name;
    std::function<Async<void>()> call;
    Kind expected;
  };
  // The first three node cases also pass an empty password, yet they report transportNotVerified,
  // so the node list is checked before the password.
  const Case cases[] = {
      {"no nodes", [&]() -> Async<void> { co_await api.login(emptyPassword, none); },
       Kind::transportNotVerified},
      {"257 nodes", [&]() -> Async<void> { co_await api.login(emptyPassword, tooMany); },
       Kind::transportNotVerified},
      {"129-byte node", [&]() -> Async<void> { co_await api.login(emptyPassword, longNode); },
       Kind::transportNotVerified},
      {"empty node", [&]() -> Async<void> { co_await api.login(credentials, emptyNode); },
       Kind::transportNotVerified},
      {"repeated node", [&]() -> Async<void> { co_await api.login(credentials, repeated); },
       Kind::transportNotVerified},
      {"empty password", [&]() -> Async<void> { co_await api.login(emptyPassword, oneNode); },
       Kind::invalidInput},
      {"4097-byte password", [&]() -> Async<void> { co_await api.profile(longPassword); },
       Kind::invalidInput},
      {"1025-byte typed name", [&]() -> Async<void> { co_await api.profile(longName); },
       Kind::invalidInput},
      {"blank inside the name", [&]() -> Async<void> { co_await api.profile(spaced); },
       Kind::usernameFormatting},
      {"invisible character", [&]() -> Async<void> { co_await api.logout(invisible, 3); },
       Kind::usernameFormatting},
      {"blank name", [&]() -> Async<void> { co_await api.profile(blank); }, Kind::invalidInput},
      {"session registration 0",
       [&]() -> Async<void> { co_await api.session(credentials, 0, true); }, Kind::invalidInput},
      {"logout registration -1", [&]() -> Async<void> { co_await api.logout(credentials, -1); },
       Kind::invalidInput},
      {"revocation unconfirmed",
       [&]() -> Async<void> { co_await api.revoke(current, credentials, false); },
       Kind::confirmationRequired},
      {"revoking this device",
       [&]() -> Async<void> { co_await api.revoke(current, credentials, true); },
       Kind::currentDevice},
      {"revoking an unflagged device",
       [&]() -> Async<void> { co_await api.revoke(unflagged, credentials, true); },
       Kind::currentDevice},
      {"revoking registration 0",
       [&]() -> Async<void> { co_await api.revoke(unregistered, credentials, true); },
       Kind::currentDevice},
      {"revocation with an empty password",
       [&]() -> Async<void> { co_await api.revoke(other, emptyPassword, true); },
       Kind::invalidInput},
      {"directory registration 0", [&]() -> Async<void> { co_await api.directory(credentials, 0); },
       Kind::invalidInput},
      {"directory with a 4097-byte password",
       [&]() -> Async<void> { co_await api.directory(longPassword, 1); }, Kind::invalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kindOf(c.call), c.expected);
  }
  // The constructor itself throws for a device ID with the wrong prefix or an empty remainder.
  EXPECT_THROW(MemberAPI(transport, "ios:abc", AppleClientPlatform::macOS), MemberFailure);
  EXPECT_THROW(MemberAPI(transport, "macos:", AppleClientPlatform::macOS), MemberFailure);
  // No handshake means each refusal happened before the transport opened a connection.
  EXPECT_EQ(server.handshakes(), 0u);
  EXPECT_TRUE(server.requests().empty());

  // The bounds themselves pass: a password of 4096 bytes, a typed name of 1024.
  server.script("account-profile",
                FakeReply::json(200, R"({"username":"member01","deviceLimit":3})"));
  const std::string bigPassword(4096, 'p');
  treatAsSecret(bigPassword);
  // 1019 letters plus five blanks is exactly 1024 bytes as typed, and with the 4096-byte password
  // both limits are reached and accepted.
  run(api.profile(MemberCredentials{std::string(1019, 'a') + "     ", bigPassword}));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(MemberAPITest, RepliesAreReadStrictly) {
  // Logout: any 2xx is success whatever its body; profile: a 204 without a body is unreadable.
  server.script("device-logout", FakeReply::json(204, ""));
  // failureOf gives null when nothing was thrown: a 204 without a body is still a successful
  // logout.
  EXPECT_EQ(failureOf(api.logout(credentials, 3)), nullptr);
  server.script("account-profile", FakeReply::json(204, ""));
  // A profile needs a body, so an empty 204 fails as a JSON error rather than as a MemberFailure.
  EXPECT_TRUE(is<JsonError>(failureOf(api.profile(credentials))));
  // Well-formed JSON with an empty user name is invalidResponse, not a JSON error.
  server.script("account-profile", FakeReply::json(200, R"({"username":"","deviceLimit":3})"));
  EXPECT_EQ(memberFailure(failureOf(api.profile(credentials))),
            MemberFailure(Kind::invalidResponse));

  server.script("device-session", FakeReply::json(200, R"({"valid":false})"));
  EXPECT_FALSE(run(api.session(credentials, 3, true)));
  // valid must be a JSON boolean; the string "yes" is a JSON error.
  server.script("device-session", FakeReply::json(200, R"({"valid":"yes"})"));
  EXPECT_TRUE(is<JsonError>(failureOf(api.session(credentials, 3, true))));

  // revoked false is invalidResponse, while a missing revoked key is a JSON error.
  server.script("device-revoke-selected", FakeReply::json(200, R"({"revoked":false})"));
  EXPECT_EQ(memberFailure(failureOf(api.revoke(other, credentials, true))),
            MemberFailure(Kind::invalidResponse));
  server.script("device-revoke-selected", FakeReply::json(200, R"({})"));
  EXPECT_TRUE(is<JsonError>(failureOf(api.revoke(other, credentials, true))));

  // transportPolicy is compared case-sensitively: the upper-case value is invalidResponse.
  server.script("device-login",
                FakeReply::json(200, R"({"registrationId":42,"transportPolicy":"TCP-SSTP-V1",
                                         "servers":[]})"));
  EXPECT_EQ(memberFailure(failureOf(api.login(credentials, {"seoul-01"}))),
            MemberFailure(Kind::invalidResponse));
  // A login reply without its required keys is a JSON error.
  server.script("device-login", FakeReply::json(200, R"({"registrationId":42})"));
  EXPECT_TRUE(is<JsonError>(failureOf(api.login(credentials, {"seoul-01"}))));
}

TEST_F(MemberAPITest, DirectoryRequestMapsEveryUnusableReply) {
  server.script("server-directory", FakeReply::json(200, kDirectory));
  const ServerDirectory directory = run(api.directory(credentials, 42));
  ASSERT_EQ(directory.servers.size(), 1u);
  EXPECT_EQ(directory.servers[0].transports.openvpn->port, 443);

  std::string extraKey = kDirectory;
  // Inserts the key just after the opening brace, giving a reply with one extra top-level key.
  extraKey.insert(1, R"("canonicalSnapshot":"x",)");
  // Only status 200 is accepted, so 201 fails too. 429 is rateLimited, and 403 is accessDenied
  // even with DEVICE_REVOKED. Other failures are directoryUnavailable, except a body of 262145
  // bytes (256 × 1024 + 1), which is invalidResponse.
  const std::pair<FakeReply, Kind> cases[] = {
      {FakeReply::json(201, kDirectory), Kind::directoryUnavailable},
      {FakeReply::json(404, kDirectory), Kind::directoryUnavailable},
      {FakeReply::json(500, "{}"), Kind::directoryUnavailable},
      {FakeReply::json(401, "{}"), Kind::directoryUnavailable},
      {FakeReply::json(429, "{}"), Kind::rateLimited},
      {FakeReply::json(403, R"({"code":"DEVICE_REVOKED"})"), Kind::accessDenied},
      {FakeReply::json(200, extraKey), Kind::directoryUnavailable},
      {FakeReply::json(200, "not json"), Kind::directoryUnavailable},
      {FakeReply::json(200, std::string(262145, ' ')), Kind::invalidResponse},
  };
  for (const auto& [reply, expected] : cases) {
    // The trace shows only the first 40 characters of the body, keeping the large body out of the
    // output.
    SCOPED_TRACE(::testing::Message() << reply.status << " " << reply.body.substr(0, 40));
    server.script("server-directory", reply);
    EXPECT_EQ(memberFailure(failureOf(api.directory(credentials, 42))), MemberFailure(expected));
  }
}

}  // namespace
}  // namespace tesk
