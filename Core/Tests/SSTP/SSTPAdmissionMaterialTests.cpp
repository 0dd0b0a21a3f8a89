// The single-use material: its window, its one hand-out, and many takers at once.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <cmath>
#include <latch>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "SSTPAdmissionTesting.hpp"
#include "TeskCore/sstp/SSTPAdmissionMaterial.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"

namespace tesk {
namespace {

using testing::outcomeOf;

// Time the material is made with. Its deadline is 30 seconds later, so here 5030.25, and a take
// succeeds only from 5000.25 up to just below 5030.25.
constexpr double kRequestedAt = 5000.25;

// Each call builds a fresh material with unconsumed credentials, so one test's takes never affect
// another. It is a shared_ptr because a spawned task below captures it by value.
std::shared_ptr<SSTPAdmissionMaterial> material() {
  return std::make_shared<SSTPAdmissionMaterial>(
      testing::seoulNode(), SSTPPPCredentials("ppp-7f3a", "S3cr3t!~"), kRequestedAt);
}

class SSTPAdmissionMaterialTest : public ::testing::Test {
 protected:
  // Returns "none" when the take hands out credentials, and also checks that they are the ones the
  // material was built with. Otherwise it returns the error's name.
  std::string take(SSTPAdmissionMaterial& m, double now) {
    return outcomeOf([&] {
      const SSTPPPCredentials got = testing::runValue(io, m.take(now));
      EXPECT_EQ(got.username(), "ppp-7f3a");
      EXPECT_EQ(got.secret(), "S3cr3t!~");
    });
  }

  // Each take in the fixture runs to completion on this context through runValue.
  asio::io_context io;
};

// The window is half-open. A take at the request time itself (deadline - 30 = 5000.25) succeeds,
// and a take at exactly the deadline is expired.
TEST_F(SSTPAdmissionMaterialTest, HandsOutOnceWithinItsWindow) {
  auto m = material();
  EXPECT_EQ(m->deadline(), kRequestedAt + 30);
  EXPECT_EQ(take(*m, m->deadline() - 30), "none");
  EXPECT_EQ(take(*m, m->deadline() - 30), "SSTPAdmissionError.alreadyConsumed");
  EXPECT_EQ(take(*m, m->deadline() - 1), "SSTPAdmissionError.alreadyConsumed");
  // Outside the window it is expired whether or not the credentials already left.
  EXPECT_EQ(take(*m, m->deadline()), "SSTPAdmissionError.expired");

  auto last = material();
  // nextafter gives the largest double below 5030.25, the last instant inside the window, and a
  // first take there still succeeds.
  EXPECT_EQ(take(*last, std::nextafter(last->deadline(), 0.0)), "none");
}

// Every late time is refused as expired and also drops the credentials. NaN fails every
// comparison, so it must land outside the window rather than inside.
TEST_F(SSTPAdmissionMaterialTest, ATakeOutsideTheWindowDropsTheCredentials) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double late : {kRequestedAt + 30, kRequestedAt + 1e6, std::nextafter(kRequestedAt, 0.0),
                      kRequestedAt - 1, nan, inf, -inf}) {
    // The trace prints the time that failed, because the loop body is the same for all seven.
    SCOPED_TRACE(late);
    auto m = material();
    EXPECT_EQ(take(*m, late), "SSTPAdmissionError.expired");
    // Dropped: a take inside the window afterwards finds nothing.
    EXPECT_EQ(take(*m, kRequestedAt + 1), "SSTPAdmissionError.alreadyConsumed");
  }
  auto discarded = material();
  // After discard(), a take inside the window reports alreadyConsumed rather than expired, so
  // discarding empties the material like a take does.
  discarded->discard();
  EXPECT_EQ(take(*discarded, kRequestedAt + 1), "SSTPAdmissionError.alreadyConsumed");
}

// consumeForIPC hands out node, credentials and deadline together under the same single-use rule
// as take. Its result prints redacted.
TEST_F(SSTPAdmissionMaterialTest, ConsumeForIPCReturnsNodeCredentialsAndDeadlineOnce) {
  auto m = material();
  const auto consumed = testing::runValue(io, m->consumeForIPC(kRequestedAt + 10));
  EXPECT_EQ(consumed.node, testing::seoulNode());
  EXPECT_EQ(consumed.credentials, SSTPPPCredentials("ppp-7f3a", "S3cr3t!~"));
  EXPECT_EQ(consumed.deadline, kRequestedAt + 30);
  EXPECT_EQ(::testing::PrintToString(consumed), "SSTPAdmissionMaterial.Consumed(redacted)");
  EXPECT_EQ(outcomeOf([&] { testing::runValue(io, m->consumeForIPC(kRequestedAt + 10)); }),
            "SSTPAdmissionError.alreadyConsumed");
  // Read on the real monotonic clock, a material made now is inside its window.
  auto fresh = std::make_shared<SSTPAdmissionMaterial>(
      testing::seoulNode(), SSTPPPCredentials("a", "b"), OVMonotonicClock::now());
  EXPECT_EQ(outcomeOf([&] { testing::runValue(io, fresh->consumeForIPC()); }), "none");
}

// Cancel is requested before the context is drained. The taker must see the cancellation, and the
// material must keep its credentials for the next take.
TEST_F(SSTPAdmissionMaterialTest, ACancelledTakerGetsTheCancellationAndTheCredentialsStay) {
  auto m = material();
  auto task = spawn(io.get_executor(), [m]() -> Async<SSTPPPCredentials> {
    co_return co_await m->take(kRequestedAt + 1);
  });
  task.cancel();
  testing::drain(io);
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(isCancellation(task.error()));
  EXPECT_EQ(take(*m, kRequestedAt + 1), "none");
}

// Ten rounds repeat the race. The latch releases all 16 threads together, and each runs its take
// on its own io_context, so the takes overlap. The counts 1 + 15 = 16 also prove no thread got any
// other outcome.
TEST_F(SSTPAdmissionMaterialTest, SixteenThreadsTakingAtOnceGetItExactlyOnce) {
  for (int round = 0; round < 10; ++round) {
    auto m = material();
    std::latch start(16);
    std::atomic<int> granted{0};
    std::atomic<int> consumed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      // The lambda captures the round's locals by reference. Every thread is joined before the
      // round ends.
      threads.emplace_back([&] {
        asio::io_context own;
        start.arrive_and_wait();
        const std::string outcome =
            outcomeOf([&] { testing::runValue(own, m->take(kRequestedAt + 1)); });
        if (outcome == "none") ++granted;
        if (outcome == "SSTPAdmissionError.alreadyConsumed") ++consumed;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(granted.load(), 1);
    EXPECT_EQ(consumed.load(), 15);
  }
}

// The material itself prints redacted, like its consumed result does.
TEST(SSTPAdmissionMaterialPrintTest, PrintsRedacted) {
  EXPECT_EQ(::testing::PrintToString(*material()), "SSTPAdmissionMaterial(redacted)");
}

}  // namespace
}  // namespace tesk
