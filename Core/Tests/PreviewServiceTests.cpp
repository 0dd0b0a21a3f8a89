/*
 * Checks the preview service's canned answers on a virtual clock. Each login or notices request is
 * spawned on an io_context, and the io is drained so the request reaches its wait. The clock is
 * then moved forward in steps to see the answer arrive exactly when its wait ends. The service
 * reads time only from the fixture's clock, so time passes only through advance().
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "TeskCore/membership/PreviewServerCatalog.hpp"
#include "TeskCore/membership/PreviewService.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/MemberServiceFixtures.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk {
namespace {

namespace fixtures = testing::member;

class PreviewServiceTest : public ::testing::Test {
 protected:
  // Starts a login and returns after moving time forward by `seconds`.
  TaskHandle<void> startLogin(std::string username, std::string password,
                              std::optional<AccountSession>* session = nullptr) {
    // Drains the io once so the login is already waiting before the caller moves the clock. The
    // optional session is written only when the login returns a value.
    auto task = spawn(io.get_executor(), [=, this]() -> Async<void> {
      auto result = co_await preview.login(username, password);
      if (session) *session = result;
    });
    testing::drain(io);
    return task;
  }
  void advance(double seconds) {
    clock.advance(seconds);
    testing::drain(io);
  }
  // Reduces a task to one comparable string: "running" until it is done, then "ok" or the
  // fixture's name for the error it ended with.
  static std::string outcomeOf(const TaskHandle<void>& task) {
    if (!task.done()) return "running";
    return task.error() ? fixtures::describe(task.error()) : "ok";
  }

  asio::io_context io;
  // Declared before preview, which is built from it, so the clock exists before the service that
  // reads it.
  VirtualClock clock;
  PreviewService preview{clock};
};

TEST_F(PreviewServiceTest, LoginAnswersAfterItsWaitWithTheCannedAccountOrFailure) {
  struct Case {
    std::string username;
    std::string password;
    double wait;
    std::string outcome;
  };
  // Named users map to canned failures. An empty username or password gives invalidCredentials
  // even for "expired", so the credentials check takes precedence over the name.
  const std::vector<Case> cases = {
      {"someone", "pw", 0.5, "ok"},
      {"slow", "pw", 3.0, "ok"},
      {"expired", "pw", 0.5, "ServiceFailure.expired"},
      {"devices", "pw", 0.5, "ServiceFailure.deviceLimit"},
      {"offline", "pw", 0.5, "ServiceFailure.offline"},
      {"expired", "", 0.5, "ServiceFailure.invalidCredentials"},
      {"", "pw", 0.5, "ServiceFailure.invalidCredentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username + "/" + c.password);
    std::optional<AccountSession> session;
    auto task = startLogin(c.username, c.password, &session);
    // Stopping 0.01 s short of the wait proves nothing answers early. For example, "slow" is still
    // running at 2.99 s and settles at 3.0 s.
    advance(c.wait - 0.01);
    EXPECT_EQ(outcomeOf(task), "running");
    advance(0.01);
    EXPECT_EQ(outcomeOf(task), c.outcome);
    if (c.outcome == "ok") {
      ASSERT_TRUE(session);
      EXPECT_EQ(session->username, c.username);
      EXPECT_TRUE(session->isPreview);
      EXPECT_FALSE(session->member);
      EXPECT_FALSE(session->profile);
      EXPECT_EQ(session->previewServers, PreviewServerCatalog::servers());
    }
  }
  EXPECT_EQ(PreviewServerCatalog::servers().size(), 2u);
  EXPECT_EQ(PreviewServerCatalog::servers()[1].endpoint, "192.0.2.20");
}

TEST_F(PreviewServiceTest, ACancelledLoginEndsItsWait) {
  auto task = startLogin("someone", "pw");
  // No clock advance follows the cancel, so a Cancellation outcome shows the cancel itself ended
  // the 0.5 s wait.
  task.cancel();
  testing::drain(io);
  EXPECT_EQ(outcomeOf(task), "Cancellation");
}

TEST_F(PreviewServiceTest, NoticesHaveOneCannedPage) {
  for (const std::int64_t offset : {0, 1, 20}) {
    std::optional<NoticePage> page;
    auto task = spawn(io.get_executor(),
                      [&, offset]() -> Async<void> { page = co_await preview.notices(offset); });
    testing::drain(io);
    // Notices answer after 0.3 s whatever the offset. Only offset 0 holds the single item; offsets
    // 1 and 20 get an empty last page.
    advance(0.29);
    EXPECT_FALSE(page);
    advance(0.01);
    ASSERT_TRUE(page) << offset;
    EXPECT_FALSE(page->hasMore);
    EXPECT_EQ(page->items.size(), offset == 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tesk
