/*
 * Checks that a capture sink receives formatted lines with level, subsystem and category, and that
 * sinks nest: while the inner sink lives it alone gets lines, and the outer one resumes once the
 * inner leaves scope.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TeskSupport/Log.hpp"

namespace tesk {
namespace {

TEST(LogTest, CaptureSinkReceivesLinesAndNests) {
  std::vector<LogLine> outer;
  std::vector<LogLine> inner;
  const Log log("", "tunnel-lifecycle");
  {
    LogCaptureSink outerSink([&](const LogLine& line) { outer.push_back(line); });
    log.info("start ", 3, " of ", 5);
    {
      LogCaptureSink innerSink([&](const LogLine& line) { inner.push_back(line); });
      log.error("inner");
    }
    log.notice("outer again");
  }
  ASSERT_EQ(outer.size(), 2u);
  // The arguments are joined with no separators: "start ", 3, " of ", 5 gives "start 3 of 5".
  EXPECT_EQ(outer[0].message, "start 3 of 5");
  EXPECT_EQ(outer[0].level, LogLevel::info);
  EXPECT_EQ(outer[0].subsystem, "TeskVPN");  // the fallback subsystem
  EXPECT_EQ(outer[0].category, "tunnel-lifecycle");
  EXPECT_EQ(outer[1].message, "outer again");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].level, LogLevel::error);
}

}  // namespace
}  // namespace tesk
