// The shipped service units keep systemd's exposure estimate at 3.0 or less: each sandboxing
// setting dropped from them shows here before it reaches a machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Testing/MissingPrerequisite.hpp"
#include "Testing/OVFixtureScript.hpp"

namespace tesk {
namespace {

// The figure of "Overall exposure level for UNIT: 2.7 OK", or a negative value without one.
double exposure(const std::string& output) {
  const std::string marker = "Overall exposure level for ";
  const auto line = output.rfind(marker);
  if (line == std::string::npos) return -1;
  const auto colon = output.find(": ", line);
  if (colon == std::string::npos) return -1;
  return std::strtod(output.c_str() + colon + 2, nullptr);
}

TEST(TunnelServiceUnits, SandboxingKeepsExposureAtThreeOrLess) {
  if (testing::runShell("systemd-analyze security --help 2>/dev/null | grep -c -- --offline")
          .rfind("0", 0) == 0)
    TESK_PREREQUISITE_MISSING() << "this systemd-analyze cannot judge unit files offline";
  for (const char* unit : {"teskvpn-tunnel.service", "teskvpn-tunnel-restore.service"}) {
    SCOPED_TRACE(unit);
    const std::string output = testing::runShell(
        std::string("cd ") + TESK_SYSTEMD_UNITS +
        " && systemd-analyze security --offline=yes --no-pager " + unit + " 2>&1");
    const double level = exposure(output);
    EXPECT_GE(level, 0.0) << output;
    EXPECT_LE(level, 3.0) << output;
  }
}

}  // namespace
}  // namespace tesk
