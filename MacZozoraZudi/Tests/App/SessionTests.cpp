// The development preview's session: the pretend sign-in, its cancellation, the power button.
#include <gtest/gtest.h>

#include "App/QmlHarness.hpp"
#include "TeskMac/app/QtRuntime.hpp"
#include "TeskMac/app/Session.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk {
namespace {

using testing::spinFor;
using testing::spinUntil;

// The session runs on the runtime's executor and reads the virtual clock, so its sign-in wait
// moves on only when a test calls advance.
class SessionTest : public ::testing::Test {
 protected:
  QtRuntime runtime;
  VirtualClock clock;
  Session session{runtime.executor(), clock};
  // Spins the event loop before and after moving the clock: work queued before the jump runs
  // first, and a timer the jump fires can deliver its phase change before the test reads it.
  void advance(double seconds) {
    spinFor(std::chrono::milliseconds(5));
    clock.advance(seconds);
    spinFor(std::chrono::milliseconds(5));
  }
};

TEST_F(SessionTest, SignsInAfterTheWaitAndOnlyFromSignedOut) {
  session.login();
  EXPECT_EQ(session.currentPhase(), Session::Phase::loading);
  session.login();  // ignored while loading
  // 0.59 s still shows loading, and 0.02 s more (0.61 s in all) reaches home, so the sign-in wait
  // ends after 0.59 s and by 0.61 s.
  advance(0.59);
  EXPECT_EQ(session.currentPhase(), Session::Phase::loading);
  advance(0.02);
  // The move to home may arrive through the executor after the clock jump, so the test spins until
  // it shows.
  ASSERT_TRUE(spinUntil([&] { return session.currentPhase() == Session::Phase::home; }));
  session.login();
  EXPECT_EQ(session.currentPhase(), Session::Phase::home);
  session.connect();
  EXPECT_EQ(session.message(),
            QStringLiteral("OV 엔진 준비가 필요합니다. VPN이 연결되지 않았습니다."));
  session.logout();
  EXPECT_EQ(session.currentPhase(), Session::Phase::signedOut);
  EXPECT_TRUE(session.message().isEmpty());
}

TEST_F(SessionTest, ACancelledWaitNeverReachesHome) {
  session.login();
  // The first wait is 0.3 s old when it is cancelled; 0.35 s more puts it at 0.65 s, past its end,
  // yet the new sign-in is only 0.35 s old and must still be loading.
  advance(0.3);
  session.logout();
  session.login();  // a new sign-in; the old one must not finish it early
  advance(0.35);
  EXPECT_EQ(session.currentPhase(), Session::Phase::loading);
  session.logout();
  // After the logout, even 5 s leave it signed out, and connect while signed out sets no message.
  advance(5);
  EXPECT_EQ(session.currentPhase(), Session::Phase::signedOut);
  session.connect();
  EXPECT_TRUE(session.message().isEmpty());
}

TEST(SessionRules, LoginNeedsANameThatIsNotOnlyBlanks) {
  EXPECT_FALSE(Session::canLogin(QStringLiteral(" \t\n"), QStringLiteral("pw")));
  EXPECT_FALSE(Session::canLogin(QStringLiteral("a"), QString()));
  // A padded name and a one-space password pass; only a blank-only name or an empty password fail.
  EXPECT_TRUE(Session::canLogin(QStringLiteral(" a "), QStringLiteral(" ")));
}

}  // namespace
}  // namespace tesk
