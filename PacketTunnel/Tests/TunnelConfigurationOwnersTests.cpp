/*
 * Tests the record of which uid owns each tunnel configuration: that it persists in a private
 * file, that it drops ids the store no longer has, and that unreadable files are treated as empty.
 * Each test works in a fresh folder named after the process id, removed before and after.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TeskPacketTunnel/host/TunnelConfigurationOwners.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

class TunnelConfigurationOwnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tesk-owners-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
};

TEST_F(TunnelConfigurationOwnersTest, SharesOutliveARestartAndForgetWhatTheStoreNoLongerHolds) {
  {
    TunnelConfigurationOwners owners(folder_, {});
    owners.add("a", 1000);
    owners.add("b", 1000);
    owners.add("c", 1001);
    owners.remove("c");
    // "c" was added and then removed, so only "a" and "b" count for 1000.
    EXPECT_EQ(owners.countOf(1000), 2u);
  }
  EXPECT_EQ(fs::status(folder_ / TunnelConfigurationOwners::fileName).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // Restarted: "b" was removed from the store meanwhile.
  TunnelConfigurationOwners again(folder_, {"a", "c", "z"});
  // Only "a" and "c" of the known ids had owners. "b" is no longer known, so uid 1000 keeps one.
  // "c" was removed before the restart, so 1001 has none, and "z" never had an owner.
  EXPECT_EQ(again.countOf(1000), 1u);
  EXPECT_EQ(again.countOf(1001), 0u);

  // In memory only: nothing is written.
  TunnelConfigurationOwners memory({}, {});
  memory.add("m", 7);
  EXPECT_EQ(memory.countOf(7), 1u);
}

TEST_F(TunnelConfigurationOwnersTest, AnUnreadableFileCountsAsEmptyAndIsReplacedOnTheNextChange) {
  // Invalid JSON, a uid given as a string, an unknown version 2 and a negative uid are each read
  // as no owners.
  for (const char* text :
       {"{oops", R"({"owners":{"a":"1000"},"version":1})", R"({"owners":{"a":1000},"version":2})",
        R"({"owners":{"a":-5},"version":1})"}) {
    SCOPED_TRACE(text);
    std::ofstream(folder_ / TunnelConfigurationOwners::fileName, std::ios::trunc) << text;
    TunnelConfigurationOwners owners(folder_, {"a"});
    EXPECT_EQ(owners.countOf(1000), 0u);
    owners.add("a", 1000);
    // A fresh instance reads back the one owner, which shows that add rewrote the unreadable file.
    EXPECT_EQ(TunnelConfigurationOwners(folder_, {"a"}).countOf(1000), 1u);
  }
}

}  // namespace
}  // namespace tesk
