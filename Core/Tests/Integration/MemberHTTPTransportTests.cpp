// The membership HTTPS transport against the fake membership API over real TLS.
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>

#include "MembershipHTTPSFixture.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using Kind = MemberFailure::Kind;
using SteadyClock = std::chrono::steady_clock;

// Converts the steady-clock interval since start into fractional seconds as a double.
double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Adds helpers to the HTTPS fixture that post through its transport and sort the outcome by
// failure kind.
class MemberHTTPTransportTest : public MembershipHTTPSTest {
 protected:
  // Forwards to the transport's two-argument post, which leaves the timeout to the transport.
  Async<MemberHTTPReply> post(std::string path, std::string body = "{}") {
    return transport->post(std::move(path), std::move(body));
  }
  Async<MemberHTTPReply> post(std::string path, std::string body, double timeout) {
    return transport->post(std::move(path), std::move(body), timeout);
  }
  // Runs the post and returns its MemberFailure kind. It returns empty when the post succeeds or
  // fails with any other exception type.
  std::optional<Kind> kindOf(Async<MemberHTTPReply> operation) {
    auto failure = memberFailure(failureOf(std::move(operation)));
    return failure ? std::optional<Kind>(failure->kind()) : std::nullopt;
  }
  // Runs the post and returns the kind of a platform::HttpError. Success and every other exception
  // type, including a MemberFailure, give empty.
  std::optional<platform::HttpError::Kind> httpKindOf(Async<MemberHTTPReply> operation) {
    try {
      run(std::move(operation));
    } catch (const platform::HttpError& error) {
      return error.kind();
    } catch (...) {
    }
    return std::nullopt;
  }
};

// Refusals are expected before any connection is made: every bad timeout (zero, negative, NaN,
// infinity), every path that is not a bare known name (leading or trailing slash, query, other
// letter case, empty, or "notices") and every body one byte over its path's limit must fail with
// invalidInput.
TEST_F(MemberHTTPTransportTest, RefusedArgumentsSendNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each path is paired with each refused timeout, so this loop makes twelve posts, all expected
  // to be refused.
  for (const char* path : {"device-login", "server-allocate", "tcp-connect"}) {
    for (double timeout : {0.0, -1.0, nan, inf}) {
      SCOPED_TRACE(::testing::Message() << path << " timeout " << timeout);
      EXPECT_EQ(kindOf(post(path, "{}", timeout)), Kind::invalidInput);
    }
  }
  for (const char* path : {"/device-login", "device-login/", "notices", "notices?offset=0",
                           "Device-Login", "device-login?x=1", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(kindOf(post(path)), Kind::invalidInput);
  }
  // The body limit depends on the path: 8193 bytes is refused for tcp-connect and server-allocate,
  // and 16385 bytes for device-login and server-directory.
  EXPECT_EQ(kindOf(post("tcp-connect", std::string(8193, 'x'))), Kind::invalidInput);
  EXPECT_EQ(kindOf(post("server-allocate", std::string(8193, 'x'))), Kind::invalidInput);
  EXPECT_EQ(kindOf(post("device-login", std::string(16385, 'x'))), Kind::invalidInput);
  EXPECT_EQ(kindOf(post("server-directory", std::string(16385, 'x'))), Kind::invalidInput);
  // With no handshake and no recorded request, the refusals above must happen before any TLS
  // connection is opened.
  EXPECT_EQ(server.handshakes(), 0u);
  EXPECT_TRUE(server.requests().empty());

  // The bounds themselves are sent.
  server.script("tcp-connect", FakeReply::json(200, "{}"));
  server.script("device-login", FakeReply::json(200, "{}"));
  // A body of exactly the limit (8192 or 16384 bytes) must reach the server intact, so the limits
  // are inclusive.
  EXPECT_EQ(run(post("tcp-connect", std::string(8192, 'x'))).status, 200);
  EXPECT_EQ(run(post("device-login", std::string(16384, 'x'))).status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.size(), 8192u);
  EXPECT_EQ(requests[1].body.size(), 16384u);
}

// The scripted reply carries Set-Cookie, yet the second request's header names must still be
// exactly these four. That shows the transport keeps no cookie across requests.
TEST_F(MemberHTTPTransportTest, SendsExactlyItsHeadersAndNoCookies) {
  FakeReply reply = FakeReply::json(200, R"({"valid":true})");
  reply.headers.emplace_back("Set-Cookie", "sid=1; Path=/");
  server.script("device-session", reply);
  const auto first = run(post("device-session", R"({"k":1})"));
  // The reply carries no Retry-After header, so retryAfterSeconds is expected to be empty.
  EXPECT_EQ(first, (MemberHTTPReply{200, R"({"valid":true})", std::nullopt}));
  run(post("device-session"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/device-session");
    EXPECT_EQ(request.headerNames(),
              (std::vector<std::string>{"accept", "content-length", "content-type", "host"}));
    EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(request.header("Accept"), "application/json");
  }
  EXPECT_EQ(requests[0].body, R"({"k":1})");
}

// clearRecords runs on every pass, so the single recorded request belongs to this status alone.
// That request's path being device-login shows the Location target was never fetched.
TEST_F(MemberHTTPTransportTest, RedirectsAreRefusedNotFollowed) {
  for (int status : {301, 302, 307}) {
    SCOPED_TRACE(status);
    server.clearRecords();
    FakeReply redirect = FakeReply::json(status, "{}");
    redirect.headers.emplace_back("Location", server.baseURL() + "account-profile");
    server.script("device-login", redirect);
    EXPECT_EQ(kindOf(post("device-login")), Kind::invalidResponse);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "device-login");
  }
}

// Each path has its own reply limit and is tried with both framings. A body of exactly the limit
// must come back whole, and one byte more must fail with invalidResponse. For example,
// server-allocate accepts 16384 bytes and refuses 16385.
TEST_F(MemberHTTPTransportTest, ReplyBoundsHoldAtTheLimitWithAndWithoutAnnouncedLength) {
  struct Case {
    const char* path;
    std::size_t limit;
  };
  for (const Case& c : {Case{"server-directory", 262144}, Case{"server-allocate", 16384},
                        Case{"account-profile", 1048576}}) {
    for (auto framing : {FakeReply::Framing::contentLength, FakeReply::Framing::chunked}) {
      for (std::size_t size : {c.limit, c.limit + 1}) {
        SCOPED_TRACE(::testing::Message()
                     << c.path << " chunked=" << (framing == FakeReply::Framing::chunked)
                     << " size=" << size);
        FakeReply reply = FakeReply::json(200, std::string(size, 'x'));
        reply.framing = framing;
        server.script(c.path, reply);
        if (size == c.limit) {
          EXPECT_EQ(run(post(c.path)).data.size(), c.limit);
        } else {
          EXPECT_EQ(kindOf(post(c.path)), Kind::invalidResponse);
        }
      }
    }
  }
}

// These cases are expected to end after reading only the head: server-allocate 400, 404 and 500,
// and tcp-connect 400, 401, 403 and 429. Other statuses on the same paths, and device-login 429,
// are read in full.
TEST_F(MemberHTTPTransportTest, EarlyRepliesEndAtTheHead) {
  struct Case {
    const char* path;
    int status;
    bool early;
  };
  const Case cases[] = {
      {"server-allocate", 404, true},  {"server-allocate", 400, true},
      {"server-allocate", 500, true},  {"server-allocate", 503, false},
      {"server-allocate", 429, false}, {"server-allocate", 200, false},
      {"tcp-connect", 400, true},      {"tcp-connect", 401, true},
      {"tcp-connect", 403, true},      {"tcp-connect", 429, true},
      {"tcp-connect", 500, false},     {"tcp-connect", 200, false},
      {"device-login", 429, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " " << c.status);
    FakeReply reply = FakeReply::json(c.status, std::string(200, 'b'));
    reply.headers.emplace_back("Retry-After", "10");
    // An early reply stalls after 10 bytes for 5 s, so only a transport that stops at the head can
    // finish within the 2 s bound below.
    if (c.early) {  // the rest of the body would come only after 5 s
      reply.stallAfterBytes = 10;
      reply.stall = 5s;
    }
    server.script(c.path, reply);
    const auto start = SteadyClock::now();
    const auto got = run(post(c.path));
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_EQ(got.status, c.status);
    if (c.early) {
      // An early ending keeps neither the body nor Retry-After, even though the header was sent.
      EXPECT_EQ(got.data, "");
      EXPECT_EQ(got.retryAfterSeconds, std::nullopt);
    } else {
      // A reply read in full keeps its 200-byte body and its Retry-After of 10.
      EXPECT_EQ(got.data, std::string(200, 'b'));
      EXPECT_EQ(got.retryAfterSeconds, 10);
    }
  }
}

// Retry-After is expected to count only when it is a signed whole number that fits in int64. Text,
// an HTTP date, a fraction, or INT64_MAX plus one all give an empty value. The 503 status and body
// come back unchanged in every case.
TEST_F(MemberHTTPTransportTest, RetryAfterIsReadOnlyAsAWholeInteger) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"30", 30},
      {"-5", -5},
      {"+7", 7},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"3.5", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    FakeReply reply = FakeReply::json(503, R"({"code":"FULL"})");
    reply.headers.emplace_back("Retry-After", text);
    server.script("server-allocate", reply);
    const auto got = run(post("server-allocate"));
    EXPECT_EQ(got.status, 503);
    EXPECT_EQ(got.data, R"({"code":"FULL"})");
    EXPECT_EQ(got.retryAfterSeconds, expected);
  }
}

// A 500 from tcp-connect may carry at most 4096 bytes in either framing: 5000 and 4097 bytes are
// refused and 100 bytes passes. A 200 reply is not held to that bound, since 50000 bytes comes
// back whole.
TEST_F(MemberHTTPTransportTest, RefusedConnectReplyBodiesAreBoundedTo4096) {
  server.script("tcp-connect", FakeReply::json(500, std::string(5000, 'x')));
  EXPECT_EQ(kindOf(post("tcp-connect")), Kind::invalidResponse);
  FakeReply chunked = FakeReply::json(500, std::string(4097, 'x'));
  chunked.framing = FakeReply::Framing::chunked;
  server.script("tcp-connect", chunked);
  EXPECT_EQ(kindOf(post("tcp-connect")), Kind::invalidResponse);
  server.script("tcp-connect", FakeReply::json(500, std::string(100, 'x')));
  EXPECT_EQ(run(post("tcp-connect")), (MemberHTTPReply{500, std::string(100, 'x'), std::nullopt}));
  server.script("tcp-connect", FakeReply::json(200, std::string(50000, 'x')));
  EXPECT_EQ(run(post("tcp-connect")).data.size(), 50000u);
}

// The server-directory success reply must name application/json. Letter case, surrounding
// whitespace and parameters do not matter, but any other media type, including json-seq and
// problem+json, is refused.
TEST_F(MemberHTTPTransportTest, DirectoryReplyMustDeclareJSON) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"APPLICATION/JSON ; charset=utf-8", true},
      {"\tapplication/json;charset=UTF-8", true},
      {";application/json", true},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"text/plain", false},
      {"application/problem+json", false},
  };
  for (const auto& [type, accepted] : cases) {
    SCOPED_TRACE(type);
    FakeReply reply;
    reply.status = 200;
    reply.headers = {{"Content-Type", type}};
    reply.body = "{}";
    server.script("server-directory", reply);
    if (accepted) {
      EXPECT_EQ(run(post("server-directory")).status, 200);
    } else {
      EXPECT_EQ(kindOf(post("server-directory")), Kind::invalidResponse);
    }
  }
  // With no Content-Type at all, the reply is refused as well.
  FakeReply untyped;  // an empty body goes out without a Content-Type
  server.script("server-directory", untyped);
  EXPECT_EQ(kindOf(post("server-directory")), Kind::invalidResponse);
  // A 403 carrying text/html is returned as it stands, so the media-type check applies only to the
  // 200 reply here.
  FakeReply forbidden;
  forbidden.status = 403;
  forbidden.headers = {{"Content-Type", "text/html"}};
  forbidden.body = "<p>no</p>";
  server.script("server-directory", forbidden);
  EXPECT_EQ(run(post("server-directory")).status, 403);
}

// The server answers after 4 s, so both posts time out with platform::HttpError timedOut rather
// than a MemberFailure. The expected time is min(timeout, 2): 0.5 s for 0.5, and 2.0 s for 5.0,
// which must land in [1.95, 2.75).
TEST_F(MemberHTTPTransportTest, AllocationTimeOutIsTheSmallerOfTheArgumentAndTwoSeconds) {
  FakeReply slow = FakeReply::json(200, "{}");
  slow.delay = 4s;
  server.script("server-allocate", slow);
  for (double timeout : {0.5, 5.0}) {
    const auto start = SteadyClock::now();
    EXPECT_EQ(httpKindOf(post("server-allocate", "{}", timeout)),
              platform::HttpError::Kind::timedOut);
    const double elapsed = secondsSince(start);
    const double expected = std::min(timeout, 2.0);
    EXPECT_GE(elapsed, expected - 0.05);
    EXPECT_LT(elapsed, expected + 0.75);
    std::cout << "[ measured ] server-allocate with time-out " << timeout << " s timed out after "
              << elapsed << " s\n";
  }
}

// The reply announces 1000 bytes but sends 10, so the connection ends short. On a 200 reply, the
// HttpError networkConnectionLost reaches the caller unchanged.
TEST_F(MemberHTTPTransportTest, TransportErrorsPassUnchangedExceptAfterARefusalHead) {
  FakeReply cut = FakeReply::json(200, std::string(10, 'x'));
  cut.announcedLength = 1000;
  server.script("tcp-connect", cut);
  EXPECT_EQ(httpKindOf(post("tcp-connect")), platform::HttpError::Kind::networkConnectionLost);
  server.script("device-login", cut);
  EXPECT_EQ(httpKindOf(post("device-login")), platform::HttpError::Kind::networkConnectionLost);
  FakeReply cutRefusal = FakeReply::json(500, std::string(10, 'x'));
  cutRefusal.announcedLength = 1000;
  server.script("tcp-connect", cutRefusal);
  // On tcp-connect a 500 is read in full, so the cut body turns into invalidResponse.
  EXPECT_EQ(kindOf(post("tcp-connect")), Kind::invalidResponse);
  server.script("server-allocate", cutRefusal);  // 500 ends early on this path: no error at all
  EXPECT_EQ(run(post("server-allocate")).status, 500);
  // A 503 on server-allocate is also read in full, so its cut body gives invalidResponse too.
  FakeReply cutFull = FakeReply::json(503, std::string(10, 'x'));
  cutFull.announcedLength = 1000;
  server.script("server-allocate", cutFull);
  EXPECT_EQ(kindOf(post("server-allocate")), Kind::invalidResponse);

  // The client trusts only the fixture server's CA, so the TLS handshake with this second server
  // must fail with secureConnectionFailed before any request is recorded.
  testing::FakeMembershipServer stranger;  // a server this client does not trust
  MemberHTTPTransport untrusted(stranger.baseURL(), client);
  EXPECT_EQ(httpKindOf(untrusted.post("device-login", "{}")),
            platform::HttpError::Kind::secureConnectionFailed);
  EXPECT_TRUE(stranger.requests().empty());
}

// The reply stalls for 5 s after 10 bytes. After the request is seen and 100 ms has passed to let
// the head arrive, cancelling must end the task with a cancellation error within 0.3 s.
TEST_F(MemberHTTPTransportTest, CancellationEndsARequestInTheMiddleOfItsBody) {
  FakeReply reply = FakeReply::json(200, std::string(1000, 'x'));
  reply.stallAfterBytes = 10;
  reply.stall = 5s;
  server.script("device-login", reply);
  // The shared_ptr is copied into the coroutine's capture so the transport stays alive for as long
  // as the spawned task runs.
  auto transport = this->transport;
  auto task = spawn(io.get_executor(), [transport]() -> Async<MemberHTTPReply> {
    co_return co_await transport->post("device-login", "{}");
  });
  // runUntil restarts io whenever it runs dry, which lets the request in flight be driven even
  // though it keeps no work on io.
  ASSERT_TRUE(runUntil([&] { return !server.requests().empty(); }));
  const auto settle = SteadyClock::now() + 100ms;  // the head and the first bytes arrive
  runUntil([&] { return SteadyClock::now() >= settle; });
  const auto cancelled = SteadyClock::now();
  task.cancel();
  ASSERT_TRUE(runUntil([&] { return task.done(); }));
  const double latency = secondsSince(cancelled);
  EXPECT_TRUE(isCancellation(task.error()));
  EXPECT_LT(latency, 0.3);
  std::cout << "[ measured ] transport cancellation took " << latency * 1000 << " ms\n";

  // A task cancelled before it posts sends nothing.
  server.clearRecords();
  auto early = spawn(io.get_executor(), [transport]() -> Async<MemberHTTPReply> {
    co_return co_await transport->post("device-login", "{}");
  });
  // Cancelling before io has run the task means the coroutine never reaches post, so no handshake
  // happens.
  early.cancel();
  ASSERT_TRUE(runUntil([&] { return early.done(); }));
  EXPECT_TRUE(isCancellation(early.error()));
  EXPECT_EQ(server.handshakes(), 0u);
}

// Recording overrides only the two-argument post. Calling the inherited three-argument post with
// an invalid timeout of -1 still reaches the override and returns 204, so the base overload is
// expected to forward without checking or passing on the timeout.
TEST_F(MemberHTTPTransportTest, OverridingOnlyThePlainPostIgnoresTimeOuts) {
  struct Recording final : MemberTransport {
    using MemberTransport::post;
    Async<MemberHTTPReply> post(std::string path, std::string) override {
      paths.push_back(path);
      co_return MemberHTTPReply{204, "", std::nullopt};
    }
    std::vector<std::string> paths;
  };
  Recording recording;
  EXPECT_EQ(run(recording.post("anything", "{}", -1.0)).status, 204);
  EXPECT_EQ(recording.paths, std::vector<std::string>{"anything"});
}

}  // namespace
}  // namespace tesk
