// The SSTP admission against the fake membership API over real TLS: the request on the wire,
// the status mapping, the redirect guard, the reply cap and a cancelled caller.
#include <chrono>
#include <memory>

#include "Integration/MembershipHTTPSFixture.hpp"
#include "SSTP/SSTPAdmissionTesting.hpp"
#include "TeskCore/sstp/SSTPAdmissionAPI.hpp"
#include "TeskCore/sstp/SSTPAdmissionHTTPTransport.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

constexpr const char* kDevice = "ios:5f0c2d9e-admission-test";
constexpr const char* kIdentity = "ppp-91c2e4";
constexpr const char* kSecret = "Zk4#q9!vT2";
// A successful admission body naming an SSTP server, an identity and a secret. The size cases
// below pad it with spaces to probe the reply cap.
const std::string kReply = std::string(R"({"serverId":"seoul-1","transport":"sstp","identity":")") +
                           kIdentity + R"(","secret":")" + kSecret + R"("})";

class SSTPAdmissionServerTest : public MembershipHTTPSTest {
 protected:
  // Marks the device ID and the reply's identity and secret for the HTTPS fixture's secret
  // handling before any request runs.
  void SetUp() override {
    treatAsSecret(kIdentity);
    treatAsSecret(kSecret);
    treatAsSecret(kDevice);
  }

  // Every fetch uses the same device ID, password and a login listing one SSTP server, so only the
  // username varies between calls.
  Async<std::shared_ptr<SSTPAdmissionMaterial>> fetch(std::string username = "member01") {
    return api->fetch({std::move(username), kPassword}, login, testing::seoulNode());
  }
  // Runs a fetch to completion and names its error, so the status table can compare plain strings.
  std::string outcome() { return testing::describeSSTPError(failureOf(fetch())); }

  std::shared_ptr<SSTPAdmissionHTTPTransport> sstpTransport =
      std::make_shared<SSTPAdmissionHTTPTransport>(server.baseURL(), client);
  std::shared_ptr<SSTPAdmissionAPI> api =
      std::make_shared<SSTPAdmissionAPI>(sstpTransport, kDevice);
  MemberLogin login =
      testing::loginWith({testing::sstpServer("seoul-1", "sstp1.example.test:443")});
};

TEST_F(SSTPAdmissionServerTest, PostsTheFourKeysWithTwoHeadersAndGetsMaterial) {
  FakeReply reply = FakeReply::json(200, kReply);
  reply.headers.emplace_back("Set-Cookie", "sid=1; Path=/");
  server.script("sstp-connect", reply);
  const double before = OVMonotonicClock::now();
  // A username wrapped in tabs, spaces and a newline still yields material.
  auto material = run(fetch("\t member01 \n"));
  ASSERT_TRUE(material);
  // The deadline is 30 s after the fetch on the monotonic clock. It is bounded below by the time
  // taken before the call and above by the time after it.
  EXPECT_GE(material->deadline(), before + 30);
  EXPECT_LE(material->deadline(), OVMonotonicClock::now() + 30);
  // take() hands over the reply's identity and secret as the credentials.
  const auto credentials = testing::runValue(io, material->take(OVMonotonicClock::now()));
  EXPECT_EQ(credentials.username(), kIdentity);
  EXPECT_EQ(credentials.secret(), kSecret);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/sstp-connect");
  // Exactly these four headers go out; nothing else, such as a cookie, is added.
  EXPECT_EQ(requests[0].headerNames(),
            (std::vector<std::string>{"accept", "content-length", "content-type", "host"}));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  testing::expectConnectRequestBody(requests[0].body, kPassword, kDevice);

  // Each request starts afresh: the cookie of the last reply does not come back.
  run(fetch());
  ASSERT_EQ(server.requests().size(), 2u);
  // The second request carries the same header names as the first, so the Set-Cookie from the
  // first reply is not sent back.
  EXPECT_EQ(server.requests()[1].headerNames(), requests[0].headerNames());
}

TEST_F(SSTPAdmissionServerTest, StatusesRedirectsAndOversizedReplies) {
  FakeReply redirect = FakeReply::json(302, "{}");
  redirect.headers.emplace_back("Location", server.baseURL() + "sstp-connect");
  // kReply plus padding gives a body of exactly 8193 bytes, one over the 8192-byte cap. Sent
  // chunked, no length is announced up front, so the cap must hold while the body is read.
  FakeReply chunked = FakeReply::json(200, kReply + std::string(8193 - kReply.size(), ' '));
  chunked.framing = FakeReply::Framing::chunked;
  FakeReply stated = FakeReply::json(200, kReply);
  // The body is small but Content-Length announces 9000, so the reply is refused on the announced
  // size alone.
  stated.announcedLength = 9000;
  // 401, 403 and 429 map to member failures, and 500 to an unavailable admission. A 302 pointing
  // back at the same endpoint is an invalid response. The body of exactly 8192 bytes is the one
  // case expected to end without failure.
  const std::pair<FakeReply, const char*> cases[] = {
      {FakeReply::json(401, R"({"code":"INVALID"})"), "MemberFailure.invalidCredentials"},
      {FakeReply::json(403, R"({"code":"DENIED"})"), "MemberFailure.accessDenied"},
      {FakeReply::json(429, "{}"), "MemberFailure.rateLimited"},
      {FakeReply::json(500, "{}"), "SSTPAdmissionError.unavailable"},
      {redirect, "MemberFailure.invalidResponse"},
      {FakeReply::json(200, kReply + std::string(8193 - kReply.size(), ' ')),
       "MemberFailure.invalidResponse"},
      {chunked, "MemberFailure.invalidResponse"},
      {stated, "MemberFailure.invalidResponse"},
      {FakeReply::json(200, kReply + std::string(8192 - kReply.size(), ' ')), "none"},
  };
  for (const auto& [reply, expected] : cases) {
    SCOPED_TRACE(::testing::Message()
                 << reply.status << " " << reply.body.size() << " bytes, " << expected);
    // Clearing the records per case lets the count below see only this case's requests.
    server.clearRecords();
    server.script("sstp-connect", reply);
    EXPECT_EQ(outcome(), expected);
    // One request each: a redirect is never followed.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "sstp-connect");
  }
}

TEST_F(SSTPAdmissionServerTest, ACancelledCallerGetsTheCancellationPromptly) {
  FakeReply slow = FakeReply::json(200, kReply);
  slow.delay = 5s;
  server.script("sstp-connect", slow);
  // Copies of the shared pointers keep the API and login alive inside the spawned coroutine,
  // independently of the fixture.
  auto api = this->api;
  auto login = this->login;
  auto task = spawn(io.get_executor(), [api, login]() -> Async<bool> {
    MemberCredentials credentials{"member01", kPassword};
    auto material = co_await api->fetch(credentials, login, testing::seoulNode());
    co_return material != nullptr;
  });
  // Cancelling only after the server holds the request puts the cancel inside the 5 s delayed
  // reply.
  ASSERT_TRUE(runUntil([&] { return !server.requests().empty(); }));
  const auto cancelled = std::chrono::steady_clock::now();
  task.cancel();
  ASSERT_TRUE(runUntil([&] { return task.done(); }, 2s));
  EXPECT_TRUE(isCancellation(task.error()));
  // Finishing under 1 s against a 5 s reply delay shows the cancel ended the wait, not the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
}

}  // namespace
}  // namespace tesk
