// The curl HTTPS client against a real TLS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakeMembershipServer.hpp"

namespace tesk::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeMembershipServer;
using testing::FakeReply;
using Clock = std::chrono::steady_clock;

// Steady-clock seconds since `start`, used to bound how long a failure or cancellation took.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each test gets its own io_context, a fresh fake TLS server and a client given that server's CA
// certificate, so scripted replies and recorded requests never carry over between tests.
class CurlHttpClientTest : public ::testing::Test {
 protected:
  // Builds a JSON POST against the fake server with both timeouts at 5 s, long enough that only
  // tests lowering them see a timeout; tests then adjust fields of the returned copy.
  HttpRequest post(const std::string& path, std::string body = "{}") {
    HttpRequest request;
    request.method = "POST";
    request.url = server.baseURL() + path;
    request.headers = {{"Content-Type", "application/json; charset=utf-8"},
                       {"Accept", "application/json"}};
    request.body = std::move(body);
    request.idleTimeout = 5s;
    request.totalTimeout = 5s;
    return request;
  }

  // The request is captured by value, so the coroutine owns its own copy.
  HttpResponse send(HttpRequest request) {
    return tesk::testing::runAsync(
        io, [this, request]() -> Async<HttpResponse> { co_return co_await client->send(request); });
  }

  // Sends and returns the kind of the HttpError it must fail with.
  HttpError::Kind failureOf(HttpRequest request, HttpClient& via) {
    // runAsync rethrows the request's failure here; an error that is not HttpError propagates and
    // fails the test.
    try {
      tesk::testing::runAsync(
          io, [&via, request]() -> Async<HttpResponse> { co_return co_await via.send(request); });
    } catch (const HttpError& error) {
      return error.kind();
    }
    // Reaching here means the send succeeded; unknown is returned so the caller's comparison fails
    // too.
    ADD_FAILURE() << "the request did not fail with HttpError";
    return HttpError::Kind::unknown;
  }
  HttpError::Kind failureOf(HttpRequest request) { return failureOf(std::move(request), *client); }

  // Runs `io` until `done()` holds or 5 s pass; restarts it whenever it ran out of work (a
  // request in flight keeps no work on it).
  template <class Predicate>
  bool runUntil(Predicate done) {
    // The 5 s cap keeps a hung request from stalling the suite; run_for(1ms) returns often enough
    // to re-check `done()`.
    const auto deadline = Clock::now() + 5s;
    while (!done() && Clock::now() < deadline) {
      // run_for leaves the context stopped once it runs out of handlers, and a stopped context
      // runs nothing until restart().
      if (io.stopped()) io.restart();
      io.run_for(1ms);
    }
    return done();
  }

  asio::io_context io;
  FakeMembershipServer server;
  std::shared_ptr<CurlHttpClient> client =
      std::make_shared<CurlHttpClient>(CurlHttpClient::Options{server.caPEM()});
};

TEST_F(CurlHttpClientTest, SendsOnlyTheGivenHeadersAndNeverCookies) {
  // The reply sets a cookie so the second request can show that none was stored and sent back.
  FakeReply reply = FakeReply::json(200, R"({"ok":true})");
  reply.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
  server.script("device-login", reply);

  const auto first = send(post("device-login", R"({"a":1})"));
  EXPECT_EQ(first.head.status, 200);
  EXPECT_EQ(first.body, R"({"ok":true})");
  // The reply's own content type carries no charset, unlike the request's, and is looked up by its
  // lower-case name.
  EXPECT_EQ(first.head.header("content-type"), "application/json");
  EXPECT_EQ(first.head.url, server.baseURL() + "device-login");
  send(post("device-login"));
  HttpRequest get;
  get.url = server.baseURL() + "notices?offset=0";
  get.headers = {{"Accept", "application/json"}};
  send(get);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The full list of names the server saw, lower-cased: any extra header curl added, such as
  // Cookie, would break the equality.
  const std::vector<std::string> postHeaders = {"accept", "content-length", "content-type", "host"};
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[0].headerNames(), postHeaders);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[1].headerNames(), postHeaders);  // the cookie was not kept
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].path, "notices?offset=0");
  EXPECT_EQ(requests[2].headerNames(), (std::vector<std::string>{"accept", "host"}));
  EXPECT_EQ(server.handshakes(), 3u);  // a fresh connection per request
}

TEST_F(CurlHttpClientTest, RedirectIsTheFinalReply) {
  // A 302 pointing back at the server is returned as is; a single recorded request shows the
  // client did not follow it.
  FakeReply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", server.baseURL() + "account-profile"}};
  server.script("device-login", redirect);
  const auto response = send(post("device-login"));
  EXPECT_EQ(response.head.status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CurlHttpClientTest, BodyCapHoldsAtTheLimitWithAndWithoutAnnouncedLength) {
  // Four cases: a body of exactly the limit must succeed and one byte more must fail, both with a
  // Content-Length and with chunked framing, where the client can only count bytes as they arrive.
  constexpr std::size_t limit = 4096;
  for (auto framing : {FakeReply::Framing::contentLength, FakeReply::Framing::chunked}) {
    for (std::size_t size : {limit, limit + 1}) {
      SCOPED_TRACE(::testing::Message()
                   << "chunked=" << (framing == FakeReply::Framing::chunked) << " size=" << size);
      FakeReply reply = FakeReply::json(200, std::string(size, 'x'));
      reply.framing = framing;
      // Split the body so that the excess byte arrives in a later read.
      reply.stallAfterBytes = limit - 10;
      reply.stall = 50ms;
      server.script("device-login", reply);
      auto request = post("device-login");
      request.maxReplyBytes = limit;
      if (size == limit) {
        EXPECT_EQ(send(request).body.size(), limit);
      } else {
        EXPECT_EQ(failureOf(request), HttpError::Kind::dataLengthExceedsMaximum);
      }
    }
  }
}

TEST_F(CurlHttpClientTest, AnnouncedLengthOverTheLimitIsRefusedAtTheHead) {
  // The head announces 100 bytes against a limit of 99 while the body is held back 5 s, so failing
  // in under 2 s shows the refusal came from the announced length alone.
  FakeReply reply = FakeReply::json(200, std::string(100, 'x'));
  reply.stallAfterBytes = 0;  // the body would come only after 5 s
  reply.stall = 5s;
  server.script("device-login", reply);
  auto request = post("device-login");
  request.maxReplyBytes = 99;
  const auto start = Clock::now();
  EXPECT_EQ(failureOf(request), HttpError::Kind::dataLengthExceedsMaximum);
  EXPECT_LT(secondsSince(start), 2.0);
}

TEST_F(CurlHttpClientTest, HeadCallbackEndsTheTransferWithoutWaitingForTheBody) {
  // The announced 1000 bytes exceed the 100-byte limit, yet the head decision wins: finishNow
  // yields the 429 head with an empty body and finishedEarly set, long before the 5 s stall ends.
  FakeReply reply = FakeReply::json(429, std::string(1000, 'x'));
  reply.stallAfterBytes = 10;
  reply.stall = 5s;
  server.script("tcp-connect", reply);
  auto request = post("tcp-connect");
  request.maxReplyBytes = 100;  // the announced length is not judged when the head ends it
  request.onHead = [](const HttpResponseHead& head) {
    return head.status == 429 ? HttpHeadDecision::finishNow() : HttpHeadDecision::receiveBody();
  };
  const auto start = Clock::now();
  const auto response = send(request);
  const double elapsed = secondsSince(start);
  EXPECT_TRUE(response.finishedEarly);
  EXPECT_EQ(response.head.status, 429);
  EXPECT_TRUE(response.body.empty());
  EXPECT_LT(elapsed, 2.0);
  // The measured time goes to stdout so it shows in the test log.
  std::cout << "[ measured ] early finish after " << elapsed << " s\n";
}

TEST_F(CurlHttpClientTest, HeadCallbackCanLowerTheLimitOrRefuse) {
  // The head decision lowers the body limit to 100 against a 200-byte body, so the lowered limit
  // must be enforced.
  server.script("tcp-connect", FakeReply::json(500, std::string(200, 'x')));
  auto request = post("tcp-connect");
  request.onHead = [](const HttpResponseHead&) {
    HttpHeadDecision decision;
    decision.bodyLimit = 100;
    return decision;
  };
  EXPECT_EQ(failureOf(request), HttpError::Kind::dataLengthExceedsMaximum);

  // An exception thrown from onHead must reach the caller as itself, not as an HttpError.
  struct Refused : std::exception {};
  request.onHead = [](const HttpResponseHead&) -> HttpHeadDecision { throw Refused(); };
  EXPECT_THROW(send(request), Refused);
}

TEST_F(CurlHttpClientTest, TimeOutsFireOnTime) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds total;
  };
  // slowHead sends nothing for 3 s and trickle stalls 3 s after 10 bytes, so each case must time
  // out near its 0.5 s limit, far before the reply would go on.
  FakeReply slowHead = FakeReply::json(200, "{}");
  slowHead.delay = 3s;
  FakeReply trickle = FakeReply::json(200, std::string(100, 'x'));
  trickle.stallAfterBytes = 10;
  trickle.stall = 3s;
  const Case cases[] = {
      {"no head, both 0.5 s", slowHead, 500ms, 500ms},
      {"stalled body, idle 0.5 s", trickle, 500ms, 10s},
      {"stalled body, total 0.5 s", trickle, 10s, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("server-allocate", c.reply);
    auto request = post("server-allocate");
    request.idleTimeout = c.idle;
    request.totalTimeout = c.total;
    const auto start = Clock::now();
    EXPECT_EQ(failureOf(request), HttpError::Kind::timedOut);
    const double elapsed = secondsSince(start);
    // 0.45 leaves room for timer granularity below 0.5 s; the 1.5 s ceiling shows the timeout
    // fired instead of the wait lasting out the 3 s stall.
    EXPECT_GE(elapsed, 0.45);
    EXPECT_LT(elapsed, 1.5);
    std::cout << "[ measured ] " << c.name << ": timed out after " << elapsed << " s\n";
  }
}

TEST_F(CurlHttpClientTest, CancellationInTheMiddleOfTheBodyEndsTheRequestPromptly) {
  FakeReply reply = FakeReply::json(200, std::string(1000, 'x'));
  reply.stallAfterBytes = 10;
  reply.stall = 5s;
  server.script("device-login", reply);
  // Set from the client's head callback and read by the test loop, hence atomic and shared;
  // waiting for it makes the cancellation land mid-body.
  auto headSeen = std::make_shared<std::atomic<bool>>(false);
  auto request = post("device-login");
  request.onHead = [headSeen](const HttpResponseHead&) {
    headSeen->store(true);
    return HttpHeadDecision::receiveBody();
  };
  // Copying the shared_ptr keeps the client alive inside the spawned coroutine.
  auto client = this->client;
  auto task = spawn(io.get_executor(), [client, request]() -> Async<HttpResponse> {
    co_return co_await client->send(request);
  });
  runUntil([&] { return headSeen->load(); });
  ASSERT_TRUE(headSeen->load());
  const auto settle = Clock::now() + 50ms;  // let the first body bytes arrive
  runUntil([&] { return Clock::now() >= settle; });
  const auto cancelled = Clock::now();
  task.cancel();
  // io keeps running so the cancelled task can unwind; 0.3 s is far below the 5 s stall, so the
  // transfer was abandoned, not finished.
  runUntil([&] { return task.done(); });
  const double latency = secondsSince(cancelled);
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(isCancellation(task.error()));
  EXPECT_LT(latency, 0.3);
  std::cout << "[ measured ] cancellation ended the request after " << latency * 1000 << " ms\n";
}

TEST_F(CurlHttpClientTest, CancelledTaskSendsNothing) {
  auto client = this->client;
  auto request = post("device-login");
  auto task = spawn(io.get_executor(), [client, request]() -> Async<HttpResponse> {
    co_return co_await client->send(request);
  });
  // Cancelled before io ever runs, so the task must end with no TLS handshake reaching the server.
  task.cancel();
  runUntil([&] { return task.done(); });
  EXPECT_TRUE(isCancellation(task.error()));
  EXPECT_EQ(server.handshakes(), 0u);
}

TEST_F(CurlHttpClientTest, UntrustedOrMisnamedCertificatesFailWithTheTLSKind) {
  server.script("device-login", FakeReply::json(200, "{}"));
  // Another authority than the server's.
  FakeMembershipServer other;
  CurlHttpClient trustsOther(CurlHttpClient::Options{other.caPEM()});
  EXPECT_EQ(failureOf(post("device-login"), trustsOther), HttpError::Kind::secureConnectionFailed);
  // The system's store only.
  CurlHttpClient system;
  EXPECT_EQ(failureOf(post("device-login"), system), HttpError::Kind::secureConnectionFailed);
  // A trusted certificate for another name.
  FakeMembershipServer::Options misnamed;
  misnamed.certificateNames = {"membership.example"};
  FakeMembershipServer wrongHost(misnamed);
  CurlHttpClient trustsWrongHost(CurlHttpClient::Options{wrongHost.caPEM()});
  auto request = post("device-login");
  request.url = wrongHost.baseURL() + "device-login";
  EXPECT_EQ(failureOf(request, trustsWrongHost), HttpError::Kind::secureConnectionFailed);
  // Every refusal happens during the handshake, so neither server records a request.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(wrongHost.requests().empty());
}

TEST_F(CurlHttpClientTest, TransportFailuresMapToTheirKinds) {
  auto request = post("device-login");
  // Plain http is refused before any connection is made: unsupportedURL and no handshake.
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/device-login";
  EXPECT_EQ(failureOf(request), HttpError::Kind::unsupportedURL);
  EXPECT_EQ(server.handshakes(), 0u);

  // The scoped server frees its port on destruction, leaving a port with nobody listening and so
  // cannotConnectToHost.
  int closedPort = 0;
  {
    FakeMembershipServer gone;
    closedPort = gone.port();
  }
  request.url = "https://127.0.0.1:" + std::to_string(closedPort) + "/v1/device-login";
  EXPECT_EQ(failureOf(request), HttpError::Kind::cannotConnectToHost);

  // Announcing 100 bytes but sending 10 cuts the body short, which must read as a lost connection.
  FakeReply cut = FakeReply::json(200, std::string(10, 'x'));
  cut.announcedLength = 100;
  server.script("device-login", cut);
  EXPECT_EQ(failureOf(post("device-login")), HttpError::Kind::networkConnectionLost);
}

TEST_F(CurlHttpClientTest, DestroyingTheClientEndsOutstandingRequests) {
  // The 5 s delay keeps the request open; destroying the client once the server has recorded it
  // must end the task with HttpError::cancelled.
  FakeReply slow = FakeReply::json(200, "{}");
  slow.delay = 5s;
  server.script("device-login", slow);
  auto owned = std::make_unique<CurlHttpClient>(CurlHttpClient::Options{server.caPEM()});
  auto* raw = owned.get();
  auto request = post("device-login");
  auto task = spawn(io.get_executor(), [raw, request]() -> Async<HttpResponse> {
    co_return co_await raw->send(request);
  });
  runUntil([&] { return !server.requests().empty(); });
  owned.reset();
  runUntil([&] { return task.done(); });
  ASSERT_TRUE(task.done());
  try {
    std::rethrow_exception(task.error());
  } catch (const HttpError& error) {
    EXPECT_EQ(error.kind(), HttpError::Kind::cancelled);
  } catch (...) {
    ADD_FAILURE() << "expected HttpError(cancelled)";
  }
}

}  // namespace
}  // namespace tesk::platform
