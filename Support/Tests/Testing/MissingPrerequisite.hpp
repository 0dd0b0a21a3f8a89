#pragma once
// A test's skip for something its environment lacks, which fails instead where CI runs.

#include <gtest/gtest.h>

#include <cstdlib>

namespace tesk::testing {

// Where CI runs (CI set and not empty, as CI services and .ci/run set it), the environment has
// every prerequisite installed: a test that finds one missing fails there, because ctest counts a
// skip as a pass and the run would report green for tests that never ran. Elsewhere it skips.
inline bool prerequisitesRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

inline ::testing::TestPartResult::Type missingPrerequisiteOutcome() {
  return prerequisitesRequired() ? ::testing::TestPartResult::kFatalFailure
                                 : ::testing::TestPartResult::kSkip;
}

inline const char* missingPrerequisiteHeading() {
  return prerequisitesRequired() ? "A prerequisite is missing and CI is set, so this fails "
                                   "instead of skipping:"
                                 : "";
}

}  // namespace tesk::testing

// In a test body or SetUp, for a prerequisite the environment lacks (root, a device, a tool), in
// place of GTEST_SKIP(); the reason follows with <<:
//   if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root";
// A test that does not apply here for other reasons keeps GTEST_SKIP().
#define TESK_PREREQUISITE_MISSING()                                    \
  return GTEST_MESSAGE_(::tesk::testing::missingPrerequisiteHeading(), \
                        ::tesk::testing::missingPrerequisiteOutcome())
