// Notice pages fetched from the fake membership API over real TLS.
#include <json/value.h>

#include "MembershipHTTPSFixture.hpp"
#include "TeskCore/membership/OfficialNoticeService.hpp"
#include "TeskCore/membership/ServiceFailure.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {
namespace {

using testing::FakeReply;

// A valid page of exactly `size` bytes: one notice, padded with an unknown key.
std::string pageOfSize(std::size_t size) {
  // The Korean title and content appear in the page as UTF-8. The tests compare the title against
  // the same literal.
  const std::string head =
      R"({"hasMore":true,"items":[{"id":"0123456789abcdef0123456789abcdef","title":"점검 안내",)"
      R"("content":"내용","publishedAt":"2026-10-20T00:00:00Z"}],"pad":")";
  const std::string tail = "\"}";
  // The 'x' padding brings the page to exactly `size` bytes. This needs `size` to be at least
  // head.size() + 2; pageOfSize(400) pads with 400 − head.size() − 2 characters.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class OfficialNoticeServiceTest : public MembershipHTTPSTest {
 protected:
  OfficialNoticeService service{server.baseURL(), client};

  // Returns true only for a ServiceFailure of kind invalidResponse. A success, any other
  // ServiceFailure, or any other exception gives false.
  bool refusedAsInvalid(std::int64_t offset) {
    try {
      run(service.notices(offset));
    } catch (const ServiceFailure& failure) {
      return failure == ServiceFailure(ServiceFailure::Kind::invalidResponse);
    } catch (...) {
    }
    return false;
  }
};

TEST_F(OfficialNoticeServiceTest, GetsThePageAtTheOffset) {
  server.script("notices", FakeReply::json(200, pageOfSize(400)));
  for (std::int64_t offset : {0, 40}) {
    const NoticePage page = run(service.notices(offset));
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].title, "점검 안내");
    EXPECT_TRUE(page.hasMore);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The offset appears in the query string, and the GET carries no body.
  EXPECT_EQ(requests[0].target, "/v1/notices?offset=0");
  EXPECT_EQ(requests[1].target, "/v1/notices?offset=40");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    // Only Accept and Host are sent, and their names are recorded in lowercase.
    EXPECT_EQ(request.headerNames(), (std::vector<std::string>{"accept", "host"}));
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_TRUE(request.body.empty());
  }
}

TEST_F(OfficialNoticeServiceTest, RefusalsAndPassedOnFailures) {
  // A negative offset is refused before any connection is made, so the server sees no TLS
  // handshake.
  EXPECT_TRUE(refusedAsInvalid(-1));
  EXPECT_EQ(server.handshakes(), 0u);

  FakeReply moved = FakeReply::json(301, pageOfSize(400));
  moved.headers.emplace_back("Location", server.baseURL() + "notices?offset=1");
  server.script("notices", moved);
  EXPECT_TRUE(refusedAsInvalid(0));
  // The 301 is refused, and its Location is not requested.
  EXPECT_EQ(server.requests().size(), 1u);  // not followed

  for (int status : {201, 404, 500}) {
    server.script("notices", FakeReply::json(status, pageOfSize(400)));
    EXPECT_TRUE(refusedAsInvalid(0)) << status;
  }

  // A page without "hasMore" fails as a JsonError rather than as invalidResponse.
  server.script("notices", FakeReply::json(200, R"({"items":[]})"));
  EXPECT_TRUE(is<JsonError>(failureOf(service.notices(0))));

  server.script("notices", FakeReply::json(200, "{}"));
  // A second fake server the client does not trust. Its TLS connection must fail before any page
  // is read.
  testing::FakeMembershipServer stranger;
  OfficialNoticeService untrusted(stranger.baseURL(), client);
  try {
    run(untrusted.notices(0));
    ADD_FAILURE() << "an untrusted server was accepted";
  } catch (const platform::HttpError& error) {
    EXPECT_EQ(error.kind(), platform::HttpError::Kind::secureConnectionFailed);
  }
}

TEST_F(OfficialNoticeServiceTest, BodyOfExactlyOneMebibyteIsReadAndOneMoreByteIsRefused) {
  // One mebibyte, 2^20 bytes. A body of exactly this size is read, and one byte more is refused,
  // for both length and chunked framing.
  constexpr std::size_t limit = 1048576;
  for (auto framing : {FakeReply::Framing::contentLength, FakeReply::Framing::chunked}) {
    SCOPED_TRACE(framing == FakeReply::Framing::chunked ? "chunked" : "with length");
    FakeReply exact = FakeReply::json(200, pageOfSize(limit));
    exact.framing = framing;
    server.script("notices", exact);
    EXPECT_EQ(run(service.notices(0)).items.size(), 1u);
    FakeReply over = FakeReply::json(200, pageOfSize(limit + 1));
    over.framing = framing;
    server.script("notices", over);
    EXPECT_TRUE(refusedAsInvalid(0));
  }
}

}  // namespace
}  // namespace tesk
