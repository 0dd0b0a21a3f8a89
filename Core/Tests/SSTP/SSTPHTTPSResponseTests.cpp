/*
 * Tests SSTPHTTPSResponse, which parses the server's reply inside receive(). Until the header's
 * blank line arrives, receive returns no value. Once it arrives, the status line and headers are
 * validated, the state becomes established, and any bytes after the header are returned. After
 * that, chunks pass through unchanged but stay size-bounded. Every error throws SSTPHTTPSError and
 * leaves the state closed, and later calls then throw closed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TeskCore/sstp/SSTPHTTPSError.hpp"
#include "TeskCore/sstp/SSTPHTTPSResponse.hpp"

namespace tesk {
namespace {

using sstp::Bytes;

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// "accepted:<n>" (n bytes handed on), "pending", or the error's name.
std::string feed(SSTPHTTPSResponse& response, const std::string& text) {
  try {
    auto out = response.receive(bytesOf(text));
    // An empty optional means the header is still incomplete, while a returned vector holds the
    // bytes that followed the header, possibly none.
    return out ? "accepted:" + std::to_string(out->size()) : "pending";
  } catch (const SSTPHTTPSError& e) {
    return e.what();
  }
}

// The only Content-Length value the response accepts; 0 is refused.
const std::string kLength = "Content-Length: 18446744073709551615\r\n";

// The status line must be exactly HTTP/1.1 200, with an optional reason. There must be exactly one
// Content-Length, with the name matched in any case and the value trimmed of spaces. Header names
// may not repeat in any case, must be non-empty and space-free, and must end in a colon. Tabs,
// bytes above 0x7E, bare LFs, any Transfer-Encoding or Content-Encoding, and a Connection list
// naming close are refused. The header must end within 16384 bytes, and no chunk may exceed 65536.
TEST(SSTPHTTPSResponseTest, ReplyTable) {
  struct Case {
    const char* what;
    std::string reply;
    std::string outcome;
  };
  const std::string bad = "SSTPHTTPSError.invalidResponse";
  const Case cases[] = {
      {"reason OK, SSTP bytes after",
       "HTTP/1.1 200 OK\r\n" + kLength + "\r\n" + std::string("\x10\x01\x00\x08", 4), "accepted:4"},
      {"no reason phrase", "HTTP/1.1 200\r\n" + kLength + "\r\n", "accepted:0"},
      {"upper case name, spaces",
       "HTTP/1.1 200 OK\r\nCONTENT-LENGTH:   18446744073709551615  \r\n\r\n", "accepted:0"},
      {"keep-alive", "HTTP/1.1 200 OK\r\n" + kLength + "Connection: keep-alive\r\n\r\n",
       "accepted:0"},
      {"incomplete", "HTTP/1.1 200 OK\r\n" + kLength, "pending"},
      {"content length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", bad},
      {"no headers", "HTTP/1.1 200 OK\r\n\r\n", bad},
      {"two content lengths", "HTTP/1.1 200 OK\r\n" + kLength + kLength + "\r\n", bad},
      {"same name, other case", "HTTP/1.1 200 OK\r\n" + kLength + "x: 1\r\nX: 2\r\n\r\n", bad},
      {"tab in a header", "HTTP/1.1 200 OK\r\n" + kLength + "Server:\tx\r\n\r\n", bad},
      {"byte above 0x7E", "HTTP/1.1 200 OK\r\n" + kLength + "Server: \xC3\xA9\r\n\r\n", bad},
      {"stray LF", "HTTP/1.1 200 OK\r\n" + kLength + "A: b\nc\r\n\r\n", bad},
      {"transfer-encoding identity",
       "HTTP/1.1 200 OK\r\n" + kLength + "Transfer-Encoding: identity\r\n\r\n", bad},
      {"content-encoding", "HTTP/1.1 200 OK\r\n" + kLength + "Content-Encoding: gzip\r\n\r\n", bad},
      {"connection close among others",
       "HTTP/1.1 200 OK\r\n" + kLength + "Connection: Keep-Alive, ,CLOSE \r\n\r\n", bad},
      {"header without colon", "HTTP/1.1 200 OK\r\n" + kLength + "junk\r\n\r\n", bad},
      {"header name empty", "HTTP/1.1 200 OK\r\n" + kLength + ": v\r\n\r\n", bad},
      {"header name with space", "HTTP/1.1 200 OK\r\n" + kLength + "a b: v\r\n\r\n", bad},
      {"status 2000", "HTTP/1.1 2000 OK\r\n" + kLength + "\r\n", bad},
      {"status 201", "HTTP/1.1 201 Created\r\n" + kLength + "\r\n", bad},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n" + kLength + "\r\n", bad},
      {"lower-case protocol", "http/1.1 200 OK\r\n" + kLength + "\r\n", bad},
      {"16385 bytes without end", std::string(16385, 'a'), "SSTPHTTPSError.limitExceeded"},
      {"headers ending after byte 16384",
       "HTTP/1.1 200 OK\r\n" + kLength + "X: " + std::string(16384, 'a') + "\r\n\r\n",
       "SSTPHTTPSError.limitExceeded"},
      {"chunk over 65536", std::string(65537, 'a'), "SSTPHTTPSError.limitExceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SSTPHTTPSResponse response;
    EXPECT_EQ(feed(response, c.reply), c.outcome);
    // Every error case must also leave the response closed, so a further byte fails with closed
    // rather than being parsed.
    if (c.outcome.starts_with("SSTPHTTPSError")) {
      EXPECT_EQ(response.state(), SSTPHTTPSResponse::State::closed);
      EXPECT_EQ(feed(response, "x"), "SSTPHTTPSError.closed");
    }
  }
}

// Fed a byte at a time, the response stays pending until the final LF of the blank line, then
// accepts with nothing after it.
TEST(SSTPHTTPSResponseTest, SingleByteFeedingAcceptsOnTheLastTerminatorByte) {
  const std::string reply = "HTTP/1.1 200 OK\r\n" + kLength + "\r\n";
  SSTPHTTPSResponse response;
  for (std::size_t i = 0; i + 1 < reply.size(); ++i)
    ASSERT_EQ(feed(response, reply.substr(i, 1)), "pending") << i;
  EXPECT_EQ(feed(response, reply.substr(reply.size() - 1)), "accepted:0");
  EXPECT_EQ(response.state(), SSTPHTTPSResponse::State::established);
  // Established: chunks pass unchanged, still bounded.
  EXPECT_EQ(response.receive(Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
  // Once established, the 65536-byte chunk limit still holds, and breaking it closes the response.
  EXPECT_EQ(feed(response, std::string(65537, 'a')), "SSTPHTTPSError.limitExceeded");
  EXPECT_EQ(feed(response, "a"), "SSTPHTTPSError.closed");
}

// An explicit close before any input makes the next receive fail with closed, and printing shows
// the state while redacting the payload.
TEST(SSTPHTTPSResponseTest, CloseIsFinal) {
  SSTPHTTPSResponse response;
  response.close();
  EXPECT_EQ(feed(response, "HTTP/1.1 200 OK\r\n" + kLength + "\r\n"), "SSTPHTTPSError.closed");
  EXPECT_EQ(testing::PrintToString(response),
            "SSTPHTTPSResponse(state: closed, payload: redacted)");
}

}  // namespace
}  // namespace tesk
