// The window driven like a member would against the scripted member service.
#include <gtest/gtest.h>

#include "App/DriveFixture.hpp"

namespace tesk::testing {
namespace {

class DriveTest : public DriveFixture {};

TEST_F(DriveTest, LogInConnectDisconnectLogOut) {
  ASSERT_NO_FATAL_FAILURE(logInConnectDisconnectLogOut("alice", "secret"));
  EXPECT_EQ(service->count("login(alice)"), 1);
  EXPECT_GE(service->count("admission"), 1);
}

}  // namespace
}  // namespace tesk::testing
