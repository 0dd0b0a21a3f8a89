// The admission client on a scripted transport: device id, login match, input limits, the
// request body, the status mapping and cancellation.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string>

#include "SSTPAdmissionTesting.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/sstp/SSTPAdmissionAPI.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/FakeMemberTransport.hpp"

namespace tesk {
namespace {

using testing::FakeMemberTransport;
using testing::outcomeOf;

constexpr const char* kDevice = "ios:0123456789abcdef";
constexpr const char* kPassword = "pw-Qx7!secret";
constexpr const char* kIdentity = "ppp-7f3a";
constexpr const char* kSecret = "S3cr3t!~";
// The reply is a flat object of four strings: server id, transport, identity and secret.
const std::string kReply = std::string(R"({"serverId":"seoul-1","transport":"sstp","identity":")") +
                           kIdentity + R"(","secret":")" + kSecret + R"("})";

// A device id is "ios:" in lower case followed by printable ASCII other than space. The whole id
// must be 16 to 128 bytes, so the 15- and 129-byte ids fail, as do tab, DEL and a UTF-8 é.
TEST(SSTPAdmissionAPITest, DeviceIDRule) {
  auto transport = std::make_shared<FakeMemberTransport>();
  const std::pair<std::string, const char*> cases[] = {
      {"ios:0123456789ab", "none"},  // 16 bytes
      {"ios:" + std::string(124, '~'), "none"},
      {"ios:!\"#$%&'()*+,-./", "none"},
      {"ios:0123456789a", "MemberFailure.invalidInput"},  // 15 bytes
      {"ios:" + std::string(125, 'x'), "MemberFailure.invalidInput"},
      {"macos:0123456789abcdef", "MemberFailure.invalidInput"},
      {"IOS:0123456789abcdef", "MemberFailure.invalidInput"},
      {"0123456789abcdefghij", "MemberFailure.invalidInput"},
      {"ios:0123456789 abcdef", "MemberFailure.invalidInput"},
      {"ios:0123456789\tabcdef", "MemberFailure.invalidInput"},
      {"ios:0123456789\x7f"
       "abcdef",
       "MemberFailure.invalidInput"},
      {"ios:0123456789\xc3\xa9"
       "abcdef",
       "MemberFailure.invalidInput"},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    // The constructor checks the id itself, so a bad id throws before any request can be made.
    EXPECT_EQ(outcomeOf([&] { SSTPAdmissionAPI(transport, id); }), expected);
  }
}

TEST(SSTPAdmissionAPITest, LoginMatch) {
  using testing::sstpServer;
  const SSTPNode node = testing::seoulNode();  // sstp1.example.test, 443
  // This node has SSTP port 4433 and also a catalog endpoint with its own port 8443; login
  // matching then uses the catalog pair and never the SSTP host or port.
  const SSTPNode listed("seoul-1", "sstp1.example.test", 4433, std::string("list.example.test"),
                        8443);
  const std::vector<std::string> sstpOnly{"sstp"};
  const std::vector<std::string> openvpnOnly{"openvpn"};
  struct Case {
    const char* what;
    const SSTPNode& node;
    std::vector<MemberServer> servers;
    bool offered;
  };
  // A server offers the node when its id matches and its endpoint is the host exactly, case
  // included, optionally with ":443" for the plain node. Its protocols must include "sstp". Absent
  // ports allow any port, while a present list must hold the port, so an empty list refuses.
  const Case cases[] = {
      {"endpoint is the host", node, {sstpServer("seoul-1", "sstp1.example.test")}, true},
      {"endpoint with :443", node, {sstpServer("seoul-1", "sstp1.example.test:443")}, true},
      {"endpoint with another port",
       node,
       {sstpServer("seoul-1", "sstp1.example.test:4433")},
       false},
      {"endpoint with a trailing colon",
       node,
       {sstpServer("seoul-1", "sstp1.example.test:")},
       false},
      {"endpoint in capitals", node, {sstpServer("seoul-1", "SSTP1.example.test")}, false},
      {"another id", node, {sstpServer("seoul-2", "sstp1.example.test")}, false},
      {"protocols absent", node, {sstpServer("seoul-1", "sstp1.example.test", {}, {})}, false},
      {"only sstp", node, {sstpServer("seoul-1", "sstp1.example.test", {}, sstpOnly)}, true},
      {"only openvpn", node, {sstpServer("seoul-1", "sstp1.example.test", {}, openvpnOnly)}, false},
      {"ports absent", node, {sstpServer("seoul-1", "sstp1.example.test", std::nullopt)}, true},
      {"ports empty",
       node,
       {sstpServer("seoul-1", "sstp1.example.test", std::vector<std::int64_t>{})},
       false},
      {"ports hold 443",
       node,
       {sstpServer("seoul-1", "sstp1.example.test", std::vector<std::int64_t>{1194, 443})},
       true},
      {"ports lack 443",
       node,
       {sstpServer("seoul-1", "sstp1.example.test", std::vector<std::int64_t>{1194})},
       false},
      {"catalog endpoint and port",
       listed,
       {sstpServer("seoul-1", "list.example.test:8443", std::vector<std::int64_t>{8443})},
       true},
      {"catalog endpoint alone", listed, {sstpServer("seoul-1", "list.example.test")}, true},
      {"catalog endpoint with the SSTP port",
       listed,
       {sstpServer("seoul-1", "list.example.test:4433")},
       false},
      {"the SSTP host is not the catalog endpoint",
       listed,
       {sstpServer("seoul-1", "sstp1.example.test")},
       false},
      {"ports hold only the SSTP port",
       listed,
       {sstpServer("seoul-1", "list.example.test", std::vector<std::int64_t>{4433})},
       false},
      {"a later server matches",
       node,
       {sstpServer("seoul-2", "sstp1.example.test"), sstpServer("seoul-1", "sstp1.example.test")},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // offers looks through every server in the login, so a match after a non-matching entry still
    // counts.
    EXPECT_EQ(SSTPAdmissionAPI::offers(testing::loginWith(c.servers), c.node), c.offered);
  }
}

class SSTPAdmissionFetchTest : public ::testing::Test {
 protected:
  std::shared_ptr<SSTPAdmissionMaterial> fetch(MemberCredentials credentials) {
    // runAsync runs the fetch on io until it finishes and returns its material or rethrows its
    // failure.
    return testing::runAsync(io, api.fetch(std::move(credentials), login, testing::seoulNode()));
  }
  std::string outcome(MemberCredentials credentials = {"member01", kPassword}) {
    return outcomeOf([&] { fetch(std::move(credentials)); });
  }
  std::string outcome(MemberLogin member) {
    return outcomeOf([&] {
      testing::runAsync(
          io, api.fetch({"member01", kPassword}, std::move(member), testing::seoulNode()));
    });
  }

  // The watch is given the password, identity, secret and device id, and TearDown runs its check
  // after every test.
  testing::SecretLogWatch logs{{kPassword, kIdentity, kSecret, kDevice}};
  asio::io_context io;
  std::shared_ptr<FakeMemberTransport> transport = std::make_shared<FakeMemberTransport>();
  // The API reads this clock for request and reply times, so the tests can move time by assigning
  // it.
  double clock = 700.0;
  SSTPAdmissionAPI api{transport, kDevice, [this] { return clock; }};
  // This login lists seoul-1 at sstp1.example.test, which matches seoulNode at port 443.
  MemberLogin login = testing::loginWith({testing::sstpServer("seoul-1", "sstp1.example.test")});

  void TearDown() override { logs.check(); }
};

TEST_F(SSTPAdmissionFetchTest, PostsTheFourKeysAndReturnsMaterialFromTheRequestTime) {
  transport->script("sstp-connect", FakeMemberTransport::json(200, kReply));
  // Whitespace around the user name is trimmed before the name is checked and sent.
  auto material = fetch({" \t member01\n", kPassword});
  ASSERT_TRUE(material);
  EXPECT_EQ(material->node(), testing::seoulNode());
  // The deadline is the request time plus 30 seconds: 700 + 30 = 730.
  EXPECT_EQ(material->deadline(), 730.0);
  const auto credentials = testing::runValue(io, material->take(700.0));
  EXPECT_EQ(credentials.username(), kIdentity);
  EXPECT_EQ(credentials.secret(), kSecret);

  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "sstp-connect");
  testing::expectConnectRequestBody(requests[0].body, kPassword, kDevice);
  // At least one line was logged, so the secret check in TearDown has something to look at.
  EXPECT_GT(logs.lineCount(), 0u);

  // A password that needs escaping arrives as typed.
  const std::string awkward = "q\"\\\x01/é";
  transport->script("sstp-connect", FakeMemberTransport::json(200, kReply));
  fetch({"member01", awkward});
  EXPECT_EQ(JsonReader().parseObject(transport->requests().back().body).requireString("password"),
            awkward);
}

TEST_F(SSTPAdmissionFetchTest, StatusesMapToTheirFailures) {
  // Only 200 gives material. 401, 403 and 429 map to member failures, and every other status,
  // including 201 and 204, is unavailable.
  const std::pair<int, const char*> cases[] = {
      {401, "MemberFailure.invalidCredentials"}, {403, "MemberFailure.accessDenied"},
      {429, "MemberFailure.rateLimited"},        {500, "SSTPAdmissionError.unavailable"},
      {503, "SSTPAdmissionError.unavailable"},   {404, "SSTPAdmissionError.unavailable"},
      {400, "SSTPAdmissionError.unavailable"},   {201, "SSTPAdmissionError.unavailable"},
      {204, "SSTPAdmissionError.unavailable"},
  };
  for (const auto& [status, expected] : cases) {
    SCOPED_TRACE(status);
    transport->script("sstp-connect", FakeMemberTransport::json(status, kReply));
    EXPECT_EQ(outcome(), expected);
  }
  // A 200 reply read 30 s after the request is too late.
  transport->script("sstp-connect", FakeMemberTransport::json(200, kReply));
  // This clock returns 0 for the request and 30 for the reply, since each call adds 30 and
  // subtracts it from the new total; a reply read at the deadline is already refused.
  SSTPAdmissionAPI slow{transport, kDevice, [n = 0.0]() mutable { return (n += 30) - 30; }};
  EXPECT_EQ(
      outcomeOf([&] {
        testing::runAsync(io, slow.fetch({"member01", kPassword}, login, testing::seoulNode()));
      }),
      "SSTPAdmissionError.invalidMaterial");
  // The transport's own failures pass through.
  transport->enqueueFailure(
      "sstp-connect", std::make_exception_ptr(MemberFailure(MemberFailure::Kind::invalidResponse)));
  EXPECT_EQ(outcome(), "MemberFailure.invalidResponse");
}

TEST_F(SSTPAdmissionFetchTest, RefusedInputSendsNothing) {
  transport->script("sstp-connect", FakeMemberTransport::json(200, kReply));
  // The limits count characters (code points): a Hangul syllable is one, in three UTF-8 bytes.
  const auto hangul = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "한";
    return text;
  };
  // The user name must be 3 to 128 characters once trimmed, and the password 1 to 128 characters
  // of valid UTF-8. A space or zero-width space inside the name is a formatting failure, not a
  // length failure.
  const std::pair<MemberCredentials, const char*> cases[] = {
      {{"ab", kPassword}, "MemberFailure.invalidInput"},
      {{"  ab  ", kPassword}, "MemberFailure.invalidInput"},
      {{"   ", kPassword}, "MemberFailure.invalidInput"},
      {{std::string(129, 'u'), kPassword}, "MemberFailure.invalidInput"},
      {{hangul(2), kPassword}, "MemberFailure.invalidInput"},  // six bytes, two characters
      {{hangul(129), kPassword}, "MemberFailure.invalidInput"},
      {{"member01", hangul(129)}, "MemberFailure.invalidInput"},
      {{"mem ber", kPassword}, "MemberFailure.usernameFormatting"},
      {{"member\xE2\x80\x8B", kPassword}, "MemberFailure.usernameFormatting"},
      {{"member01", ""}, "MemberFailure.invalidInput"},
      {{"member01", std::string(129, 'p')}, "MemberFailure.invalidInput"},
      {{"member01", "\xff\xfe"}, "MemberFailure.invalidInput"},
  };
  for (const auto& [credentials, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(credentials.username));
    EXPECT_EQ(outcome(credentials), expected);
  }
  // None of the refused inputs reached the transport.
  EXPECT_TRUE(transport->requests().empty());

  // The bounds themselves go out: 3 and 128 characters of user name, 1 and 128 of password, in
  // ASCII and in Hangul (384 bytes).
  const MemberCredentials bounds[] = {
      {"abc", "p"},
      {hangul(3), hangul(1)},
      {std::string(128, 'u'), std::string(128, 'p')},
      {hangul(128), hangul(128)},
  };
  for (const MemberCredentials& credentials : bounds) {
    SCOPED_TRACE(::testing::PrintToString(credentials.username));
    EXPECT_EQ(outcome(credentials), "none");
  }
  // Each bound sends exactly one request, so the limits are inclusive at both ends.
  EXPECT_EQ(transport->requests().size(), std::size(bounds));
}

TEST_F(SSTPAdmissionFetchTest, ALoginThatFailsOrDoesNotOfferTheNodeSendsNothing) {
  MemberLogin unvalidated = login;
  // An unknown transport policy makes the login itself unacceptable, which is reported as
  // invalidResponse.
  unvalidated.transportPolicy = "tcp-only";
  EXPECT_EQ(outcome(unvalidated), "MemberFailure.invalidResponse");
  EXPECT_EQ(outcome(testing::loginWith({testing::sstpServer("seoul-1", "sstp1.example.test",
                                                            std::vector<std::int64_t>{})})),
            "SSTPAdmissionError.unsupportedNode");
  // The login is checked before the user name.
  auto api = this->api;
  EXPECT_EQ(outcomeOf([&] {
              testing::runAsync(io, api.fetch({"", ""}, unvalidated, testing::seoulNode()));
            }),
            "MemberFailure.invalidResponse");
  EXPECT_TRUE(transport->requests().empty());
}

TEST_F(SSTPAdmissionFetchTest, CancellationBeforeDuringAndAfterTheRequest) {
  transport->script("sstp-connect", FakeMemberTransport::json(200, kReply));
  // The spawned coroutine holds its own shared copy of the API, so it does not depend on the
  // fixture's member.
  auto api = std::make_shared<SSTPAdmissionAPI>(this->api);
  auto spawnFetch = [&] {
    return spawn(io.get_executor(), [api, login = login]() -> Async<bool> {
      MemberCredentials credentials{
          "member01", kPassword};  // named: g++ 12 miscompiles a braced list in co_await
      auto material = co_await api->fetch(credentials, login, testing::seoulNode());
      co_return material != nullptr;
    });
  };

  // Before the request: nothing is sent.
  auto early = spawnFetch();
  // Cancelling before io runs stops the fetch before it posts, so nothing reaches the transport.
  early.cancel();
  testing::drain(io);
  ASSERT_TRUE(early.done());
  EXPECT_TRUE(isCancellation(early.error()));
  EXPECT_TRUE(transport->requests().empty());

  // While the request is out.
  auto gate = transport->holdNext("sstp-connect");
  auto during = spawnFetch();
  testing::drain(io);
  ASSERT_TRUE(gate.reached());
  during.cancel();
  gate.open();
  testing::drain(io);
  ASSERT_TRUE(during.done());
  EXPECT_TRUE(isCancellation(during.error()));

  // While the reply is read (the clock is read for it): the new material is not handed out.
  TaskHandle<bool> late;
  int reads = 0;
  // The clock is read once at the request and once when the reply is read; the second read cancels
  // the task, so the material just built is dropped.
  auto cancelling = std::make_shared<SSTPAdmissionAPI>(transport, kDevice, [&] {
    if (++reads == 2) late.cancel();
    return 700.0;
  });
  late = spawn(io.get_executor(), [cancelling, login = login]() -> Async<bool> {
    MemberCredentials credentials{"member01", kPassword};
    auto material = co_await cancelling->fetch(credentials, login, testing::seoulNode());
    co_return material != nullptr;
  });
  testing::drain(io);
  ASSERT_TRUE(late.done());
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(isCancellation(late.error()));
}

}  // namespace
}  // namespace tesk
