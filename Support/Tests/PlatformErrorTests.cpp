/*
 * Checks that a platform error keeps its domain, code, attempt ID and optional cause, that what()
 * joins each link of the chain with an arrow, and that equality compares the causes as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "TeskSupport/PlatformError.hpp"

namespace tesk {
namespace {

TEST(PlatformErrorTest, CarriesAChainAndComparesItDeeply) {
  const PlatformError cause("TeskVPN.OVErrorFlags", 4);
  const PlatformError error("TeskVPN.OVProvider", 3001, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            cause);
  EXPECT_EQ(error.domain(), "TeskVPN.OVProvider");
  EXPECT_EQ(error.code(), 3001);
  EXPECT_EQ(error.attemptID(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  ASSERT_NE(error.underlying(), nullptr);
  EXPECT_EQ(*error.underlying(), cause);
  EXPECT_STREQ(error.what(), "TeskVPN.OVProvider 3001 <- TeskVPN.OVErrorFlags 4");

  const PlatformError copy = error;  // copies share the chain
  EXPECT_EQ(copy, error);
  // Differs from error only in the cause's code, so the comparison has to look through the chain.
  EXPECT_NE(error, PlatformError("TeskVPN.OVProvider", 3001, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                                 PlatformError("TeskVPN.OVErrorFlags", 5)));
  // Same outer fields but no cause at all, which must also compare unequal.
  EXPECT_NE(error,
            PlatformError("TeskVPN.OVProvider", 3001, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  EXPECT_EQ(testing::PrintToString(cause), "PlatformError(TeskVPN.OVErrorFlags 4)");
}

}  // namespace
}  // namespace tesk
