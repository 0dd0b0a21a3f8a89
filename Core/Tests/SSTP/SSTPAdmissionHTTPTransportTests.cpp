// The "sstp-connect" transport on a scripted HTTPS client: what it sends, what it refuses to
// send, and which replies it refuses.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/sstp/SSTPAdmissionHTTPTransport.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/ErrorDescription.hpp"
#include "Testing/ScriptedHttpClient.hpp"

namespace tesk {
namespace {

using platform::HttpError;
using testing::ScriptedHttpClient;

// The base ends in a slash, so the path is appended directly to form the request URL.
constexpr const char* kBase = "https://api.example.test/v1/";

class SSTPAdmissionHTTPTransportTest : public ::testing::Test {
 protected:
  // "none" on success, else the failure's name.
  std::string outcome(std::string path, std::string body, MemberHTTPReply* reply = nullptr) {
    try {
      auto got = testing::runAsync(io, transport->post(std::move(path), std::move(body)));
      if (reply) *reply = got;
      return "none";
    } catch (...) {
      return testing::describeError(std::current_exception());
    }
  }

  asio::io_context io;
  std::shared_ptr<ScriptedHttpClient> client = std::make_shared<ScriptedHttpClient>();
  std::shared_ptr<SSTPAdmissionHTTPTransport> transport =
      std::make_shared<SSTPAdmissionHTTPTransport>(kBase, client);
};

TEST_F(SSTPAdmissionHTTPTransportTest, SendsOnePostWithItsOwnHeadersLimitsAndTimeOuts) {
  auto scripted = ScriptedHttpClient::json(200, R"({"a":"b"})");
  scripted.head.headers.emplace_back("Retry-After", "30");
  client->enqueue(scripted);
  // The time-out form ignores its argument, even one the membership transport would refuse.
  ASSERT_EQ(testing::runAsync(io, transport->post("sstp-connect", R"({"k":"v"})", -1.0)),
            (MemberHTTPReply{200, R"({"a":"b"})", std::nullopt}));

  // The Retry-After header in the scripted reply does not reach the caller; retryAfterSeconds
  // stays empty.
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://api.example.test/v1/sstp-connect");
  EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Content-Type", "application/json; charset=utf-8"},
                                 {"Accept", "application/json"}}));
  EXPECT_EQ(request.body, R"({"k":"v"})");
  // The limits are the transport's own: 12 seconds idle, 20 in total, and 8192 reply bytes.
  EXPECT_EQ(request.idleTimeout, std::chrono::seconds(12));
  EXPECT_EQ(request.totalTimeout, std::chrono::seconds(20));
  EXPECT_EQ(request.maxReplyBytes, 8192u);
}

TEST_F(SSTPAdmissionHTTPTransportTest, RefusedPathsAndBodiesSendNothing) {
  // The path must be exactly "sstp-connect", with no slash, query or change of case, and the body
  // must be 1 to 8192 bytes.
  const std::pair<std::string, std::string> refused[] = {
      {"tcp-connect", "{}"},      {"/sstp-connect", "{}"},
      {"sstp-connect/", "{}"},    {"SSTP-connect", "{}"},
      {"sstp-connect?x=1", "{}"}, {"", "{}"},
      {"sstp-connect", ""},       {"sstp-connect", std::string(8193, 'x')},
  };
  for (const auto& [path, body] : refused) {
    SCOPED_TRACE(::testing::Message() << "'" << path << "' body " << body.size());
    EXPECT_EQ(outcome(path, body), "MemberFailure.invalidInput");
  }
  EXPECT_TRUE(client->requests().empty());

  // The bounds themselves go out.
  for (std::size_t size : {std::size_t{1}, std::size_t{8192}}) {
    client->enqueue(ScriptedHttpClient::json(200, "{}"));
    EXPECT_EQ(outcome("sstp-connect", std::string(size, 'x')), "none");
  }
  // Both bounds, 1 and 8192 bytes, are sent.
  EXPECT_EQ(client->requests().size(), 2u);
}

TEST_F(SSTPAdmissionHTTPTransportTest, RedirectsOversizedRepliesAndTransportErrors) {
  auto withStatus = [](long status) {
    auto reply = ScriptedHttpClient::json(status, "{}");
    reply.head.headers.emplace_back("Location", std::string(kBase) + "sstp-connect");
    return reply;
  };
  auto announcing = [](std::size_t announced, std::size_t actual) {
    auto reply = ScriptedHttpClient::json(200, std::string(actual, 'x'));
    reply.head.headers = {{"Content-Length", std::to_string(announced)}};
    return reply;
  };
  auto unannounced = [](std::size_t actual) {
    auto reply = ScriptedHttpClient::json(200, std::string(actual, 'x'));
    reply.head.headers.clear();
    return reply;
  };
  auto failing = [](HttpError::Kind kind) {
    ScriptedHttpClient::Reply reply;
    reply.failure = std::make_exception_ptr(HttpError(kind, "scripted"));
    return reply;
  };
  // Any 3xx status is refused instead of followed, while other statuses come back as replies for
  // the caller to map. A body is refused when Content-Length announces more than 8192 bytes, even
  // if fewer arrive, or when an unannounced body passes 8192. The client's own size error becomes
  // invalidResponse; other HTTP errors pass through by kind.
  const std::pair<ScriptedHttpClient::Reply, const char*> cases[] = {
      {withStatus(300), "MemberFailure.invalidResponse"},
      {withStatus(301), "MemberFailure.invalidResponse"},
      {withStatus(302), "MemberFailure.invalidResponse"},
      {withStatus(308), "MemberFailure.invalidResponse"},
      {withStatus(399), "MemberFailure.invalidResponse"},
      {withStatus(299), "none"},
      {withStatus(400), "none"},
      {withStatus(500), "none"},
      {announcing(8192, 8192), "none"},
      {announcing(8193, 10), "MemberFailure.invalidResponse"},
      {announcing(9000, 10), "MemberFailure.invalidResponse"},
      {unannounced(8192), "none"},
      {unannounced(8193), "MemberFailure.invalidResponse"},
      {failing(HttpError::Kind::dataLengthExceedsMaximum), "MemberFailure.invalidResponse"},
      {failing(HttpError::Kind::timedOut), "HttpError.timedOut"},
      {failing(HttpError::Kind::secureConnectionFailed), "HttpError.secureConnectionFailed"},
      {failing(HttpError::Kind::badServerResponse), "HttpError.badServerResponse"},
  };
  for (const auto& [reply, expected] : cases) {
    SCOPED_TRACE(::testing::Message() << "status " << reply.head.status << " body "
                                      << reply.body.size() << " expecting " << expected);
    client->enqueue(reply);
    MemberHTTPReply got;
    EXPECT_EQ(outcome("sstp-connect", "{}", &got), expected);
    // A reply that passes comes back with its status and body unchanged.
    if (std::string(expected) == "none") {
      EXPECT_EQ(got.status, reply.head.status);
      EXPECT_EQ(got.data, reply.body);
      EXPECT_EQ(got.retryAfterSeconds, std::nullopt);
    }
  }
}

TEST_F(SSTPAdmissionHTTPTransportTest, CancelledCallerGetsTheCancellation) {
  // Cancelled before posting: nothing is sent.
  auto transport = this->transport;
  auto early = spawn(io.get_executor(), [transport]() -> Async<MemberHTTPReply> {
    co_return co_await transport->post("sstp-connect", "{}");
  });
  // Cancelling before io runs means the post never reaches the client.
  early.cancel();
  testing::drain(io);
  ASSERT_TRUE(early.done());
  EXPECT_TRUE(isCancellation(early.error()));
  EXPECT_TRUE(client->requests().empty());

  // Cancelled while the reply comes back: the reply is not handed over.
  TaskHandle<MemberHTTPReply> late;
  auto reply = ScriptedHttpClient::json(200, "{}");
  // The client calls afterReply once the reply is ready, so the cancel lands after the request
  // went out but before the reply is handed over.
  reply.afterReply = [&late] { late.cancel(); };
  client->enqueue(reply);
  late = spawn(io.get_executor(), [transport]() -> Async<MemberHTTPReply> {
    co_return co_await transport->post("sstp-connect", "{}");
  });
  testing::drain(io);
  ASSERT_TRUE(late.done());
  EXPECT_TRUE(isCancellation(late.error()));
  EXPECT_EQ(client->requests().size(), 1u);
}

}  // namespace
}  // namespace tesk
