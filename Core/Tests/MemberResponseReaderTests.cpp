// Reply rules of the membership transport and the request builder that need a scripted client:
// a reply for another URL, a caller cancelled between the reply and its hand-over, and replies
// larger than any path of the real transport allows.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>

#include "TeskCore/membership/MemberAPI.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/MemberTransport.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/ScriptedHttpClient.hpp"

namespace tesk {
namespace {

using testing::ScriptedHttpClient;

// The transport joins paths onto this base, so posting "device-login" requests kBase followed by
// that path.
constexpr const char* kBase = "https://api.example.test/v1/";

TEST(MemberResponseReaderTest, ReplyForAnotherURLIsRefused) {
  asio::io_context io;
  auto client = std::make_shared<ScriptedHttpClient>();
  MemberHTTPTransport transport(kBase, client);
  auto reply = ScriptedHttpClient::json(200, "{}");
  // The reply claims a URL other than the one requested, so the transport refuses it as
  // invalidResponse after sending exactly one request.
  reply.head.url = std::string(kBase) + "account-profile";
  client->enqueue(reply);
  try {
    testing::runAsync(io, transport.post("device-login", "{}"));
    ADD_FAILURE() << "accepted";
  } catch (const MemberFailure& failure) {
    EXPECT_EQ(failure.kind(), MemberFailure::Kind::invalidResponse);
  }
  ASSERT_EQ(client->requests().size(), 1u);
  EXPECT_EQ(client->requests()[0].url, std::string(kBase) + "device-login");
  // Each request carries a 12-second idle timeout and a 20-second total timeout.
  EXPECT_EQ(client->requests()[0].idleTimeout, std::chrono::seconds(12));
  EXPECT_EQ(client->requests()[0].totalTimeout, std::chrono::seconds(20));
}

TEST(MemberResponseReaderTest, CallerCancelledAfterTheReplyGetsTheCancellation) {
  asio::io_context io;
  auto client = std::make_shared<ScriptedHttpClient>();
  auto transport = std::make_shared<MemberHTTPTransport>(kBase, client);
  TaskHandle<MemberHTTPReply> task;
  auto reply = ScriptedHttpClient::json(200, "{}");
  // Cancelling after the client has delivered the reply but before the transport hands it over
  // makes the task end with a cancellation, not the reply.
  reply.afterReply = [&task] { task.cancel(); };
  client->enqueue(reply);
  task = spawn(io.get_executor(), [transport]() -> Async<MemberHTTPReply> {
    co_return co_await transport->post("device-session", "{}");
  });
  testing::drain(io);
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(isCancellation(task.error()));
  EXPECT_EQ(client->requests().size(), 1u);
}

// A transport conformer that returns what it is given.
class CannedTransport final : public MemberTransport {
 public:
  using MemberTransport::post;
  // Returns the same reply for every path, so the size limits seen below come from MemberAPI
  // rather than from a transport.
  explicit CannedTransport(MemberHTTPReply reply) : reply_(std::move(reply)) {}
  Async<MemberHTTPReply> post(std::string, std::string) override { co_return reply_; }

 private:
  MemberHTTPReply reply_;
};

TEST(MemberResponseReaderTest, RequestBuilderBoundsRepliesWhateverTheTransport) {
  asio::io_context io;
  const MemberCredentials credentials{"member01", "pw"};
  // True only when the call fails with invalidResponse; success or any other failure counts as
  // false.
  auto invalidResponse = [&](std::int64_t status, std::size_t size, bool directory) {
    auto transport = std::make_shared<CannedTransport>(
        MemberHTTPReply{status, std::string(size, ' '), std::nullopt});
    MemberAPI api(transport, "macos:1", AppleClientPlatform::macOS);
    try {
      if (directory) {
        testing::runAsync(io, api.directory(credentials, 1));
      } else {
        testing::runAsync(io, api.logout(credentials, 1));
      }
    } catch (const MemberFailure& failure) {
      return failure.kind() == MemberFailure::Kind::invalidResponse;
    } catch (...) {
    }
    return false;
  };
  // Each size is one byte past its bound: 1048577 is 1 MiB plus one for logout, and 262145 is 256
  // KiB plus one for the directory. Both are refused whatever the status, 2xx or error.
  EXPECT_TRUE(invalidResponse(200, 1048577, false));
  EXPECT_TRUE(invalidResponse(500, 1048577, false));
  EXPECT_FALSE(invalidResponse(200, 1048576, false));  // logout ignores a 2xx body
  EXPECT_TRUE(invalidResponse(200, 262145, true));
  EXPECT_TRUE(invalidResponse(429, 262145, true));
}

}  // namespace
}  // namespace tesk
