// A missing prerequisite skips a test, and fails it where CI runs.
#include "Testing/MissingPrerequisite.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tesk::testing {
namespace {

// Sets CI (or unsets it, for nullopt) for one scope; puts the caller's value back after.
class CiVariable {
 public:
  explicit CiVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("CI")) old_ = old;
    if (value) {
      ::setenv("CI", value->c_str(), 1);
    } else {
      ::unsetenv("CI");
    }
  }
  ~CiVariable() {
    if (old_) {
      ::setenv("CI", old_->c_str(), 1);
    } else {
      ::unsetenv("CI");
    }
  }
  CiVariable(const CiVariable&) = delete;
  CiVariable& operator=(const CiVariable&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(MissingPrerequisite, SkipsOutsideCiAndFailsWhereCiIsSet) {
  struct Case {
    const char* what;
    std::optional<std::string> ci;
    ::testing::TestPartResult::Type outcome;
  };
  const Case cases[] = {
      {"CI unset", std::nullopt, ::testing::TestPartResult::kSkip},
      {"CI empty", "", ::testing::TestPartResult::kSkip},
      {"CI=true", "true", ::testing::TestPartResult::kFatalFailure},
      {"CI=1", "1", ::testing::TestPartResult::kFatalFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CiVariable ci(c.ci);
    EXPECT_EQ(missingPrerequisiteOutcome(), c.outcome);
  }
}

// Where CI runs, the failure names what is missing.
TEST(MissingPrerequisite, TheFailureSaysWhichPrerequisiteIsMissing) {
  CiVariable ci(std::string("true"));
  EXPECT_FATAL_FAILURE(TESK_PREREQUISITE_MISSING() << "needs openvpn", "needs openvpn");
  EXPECT_FATAL_FAILURE(TESK_PREREQUISITE_MISSING() << "needs openvpn", "CI is set");
}

}  // namespace
}  // namespace tesk::testing
