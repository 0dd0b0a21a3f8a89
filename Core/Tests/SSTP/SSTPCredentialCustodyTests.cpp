// The tunnel side's single-use holder of PPP credentials.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "SSTPAdmissionTesting.hpp"
#include "TeskCore/sstp/SSTPPPCredentialCustody.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {
namespace {

using testing::outcomeOf;

TEST(SSTPCredentialCustodyTest, HandsTheCredentialsOutOnce) {
  asio::io_context io;
  const SSTPPPCredentials credentials("ppp-7f3a", "S3cr3t!~");
  SSTPPPCredentialCustody custody(credentials);
  EXPECT_EQ(::testing::PrintToString(custody), "SSTPPPCredentialCustody(redacted)");
  EXPECT_EQ(testing::runValue(io, custody.take()), credentials);
  EXPECT_EQ(outcomeOf([&] { testing::runValue(io, custody.take()); }),
            "SSTPAdmissionError.alreadyConsumed");

  SSTPPPCredentialCustody discarded(credentials);
  discarded.discard();
  discarded.discard();
  EXPECT_EQ(outcomeOf([&] { testing::runValue(io, discarded.take()); }),
            "SSTPAdmissionError.alreadyConsumed");
}

TEST(SSTPCredentialCustodyTest, ACancelledTakerLeavesTheCredentialsInCustody) {
  asio::io_context io;
  auto custody =
      std::make_shared<SSTPPPCredentialCustody>(SSTPPPCredentials("ppp-7f3a", "S3cr3t!~"));
  auto task = spawn(io.get_executor(), [custody]() -> Async<bool> {
    const SSTPPPCredentials taken = co_await custody->take();
    co_return !taken.username().empty();
  });
  task.cancel();
  testing::drain(io);
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(isCancellation(task.error()));
  EXPECT_EQ(testing::runValue(io, custody->take()).username(), "ppp-7f3a");
}

}  // namespace
}  // namespace tesk
