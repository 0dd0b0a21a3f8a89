/*
 * Tests the persisted configuration store: saves and removals that survive a reload, a private
 * file and folder, a newer file kept read-only, owners kept with their configurations, the folding
 * of an earlier service's owners file, and unreadable files set aside. The fixture makes a fresh
 * pid-named folder in its constructor and removes it in its destructor, and the helpers read and
 * write configurations.json directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TeskPacketTunnel/store/TunnelConfigurationStore.hpp"
#include "TeskPlatform/service/TunnelServiceCodec.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {
namespace {

using Kind = TunnelConfigurationStoreError::Kind;

class TunnelConfigurationStoreTest : public ::testing::Test {
 protected:
  TunnelConfigurationStoreTest()
      : folder_(std::filesystem::temp_directory_path() /
                ("tesk-store-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  ~TunnelConfigurationStoreTest() override { std::filesystem::remove_all(folder_); }

  void writeFile(const std::string& text) {
    std::ofstream(folder_ / "configurations.json") << text;
  }
  std::string readFile() {
    std::ifstream in(folder_ / "configurations.json");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Runs fn and returns the kind of store error it throws. If nothing is thrown, it records a test
  // failure and returns Kind::io.
  static Kind refusal(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const TunnelConfigurationStoreError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "not refused";
    return Kind::io;
  }

  std::filesystem::path folder_;
};

TEST_F(TunnelConfigurationStoreTest, SavesSurviveAReloadInAPrivateFile) {
  platform::TunnelConfiguration c;
  c.serverAddress = "TeskVPN OV";
  c.providerConfiguration = {{"schemaVersion", 1}};
  c.enabled = true;
  std::string id;
  {
    TunnelConfigurationStore store(folder_);
    // A configuration saved with no id gets one assigned, and the result is what later saves and
    // reloads are compared against.
    c = store.save(c);
    id = c.id;
    EXPECT_FALSE(id.empty());
    c.localizedDescription = "테스크 VPN Mac OV 개발";
    // Saving again under the same id replaces the entry and returns it unchanged, non-ASCII
    // description included.
    EXPECT_EQ(store.save(c), c);
    platform::TunnelConfiguration unknown = c;
    unknown.id = "nope";
    // A save is refused for an id the store never assigned; it does not add a new entry.
    EXPECT_EQ(refusal([&] { store.save(unknown); }), Kind::unknownConfiguration);
  }
  struct stat info {};
  ASSERT_EQ(::stat((folder_ / "configurations.json").c_str(), &info), 0);
  // The file is 0600, and no .new file is left behind after the saves.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "configurations.json.new"));

  TunnelConfigurationStore reloaded(folder_);
  ASSERT_EQ(reloaded.configurations().size(), 1u);
  EXPECT_EQ(reloaded.configurations().front(), c);
  reloaded.remove(id);
  // A second removal of the same id is refused as unknown.
  EXPECT_EQ(refusal([&] { reloaded.remove(id); }), Kind::unknownConfiguration);
  EXPECT_TRUE(TunnelConfigurationStore(folder_).configurations().empty());
}

// The state folder removed under a running service (an administrator's clean-up): the next save
// makes it again, private to the service as systemd makes it, and writes there; a removal after
// it works too.
TEST_F(TunnelConfigurationStoreTest, AStateFolderRemovedUnderTheStoreIsMadeAgainByTheNextWrite) {
  platform::TunnelConfiguration c;
  c.serverAddress = "TeskVPN OV";
  c.enabled = true;
  TunnelConfigurationStore store(folder_);
  c = store.save(c);
  ASSERT_TRUE(std::filesystem::remove_all(folder_));
  c.localizedDescription = "again";
  EXPECT_EQ(store.save(c), c);
  struct stat info {};
  ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The recreated folder is 0700, with no setuid, setgid or sticky bits, and owned by the
  // effective uid and gid.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_gid, ::getegid());
  ASSERT_EQ(TunnelConfigurationStore(folder_).configurations().size(), 1u);
  EXPECT_EQ(TunnelConfigurationStore(folder_).configurations().front(), c);
  // Removed again, this time before a removal, which must also recreate the folder and write the
  // now-empty store.
  ASSERT_TRUE(std::filesystem::remove_all(folder_));
  store.remove(c.id);
  EXPECT_TRUE(TunnelConfigurationStore(folder_).configurations().empty());
}

// A version-3 file loads as read-only and empty, save is refused, and the file keeps its exact
// text.
TEST_F(TunnelConfigurationStoreTest, ANewerFileIsKeptAndNeverOverwritten) {
  const std::string newer = R"({"version":3,"configurations":[],"profiles":{}})";
  writeFile(newer);
  TunnelConfigurationStore store(folder_);
  EXPECT_TRUE(store.readOnly());
  EXPECT_TRUE(store.configurations().empty());
  EXPECT_EQ(refusal([&] { store.save({}); }), Kind::readOnly);
  EXPECT_EQ(readFile(), newer);
  // An owners file of an earlier service is not folded into a store it cannot write.
  std::ofstream(folder_ / TunnelConfigurationStore::ownersFileName) << "{}";
  EXPECT_TRUE(TunnelConfigurationStore(folder_).readOnly());
  EXPECT_TRUE(std::filesystem::exists(folder_ / TunnelConfigurationStore::ownersFileName));
}

TEST_F(TunnelConfigurationStoreTest, OwnersAreStoredWithTheirConfigurationsAndForgottenWithThem) {
  platform::TunnelConfiguration c;
  c.serverAddress = "TeskVPN OV";
  std::string first;
  {
    TunnelConfigurationStore store(folder_);
    first = store.save(c, 1000).id;
    // Two saves with no id make two entries, both owned by 1000.
    const auto second = store.save(c, 1000);
    store.save(c);       // root's: no owner
    store.save(second);  // a replacement keeps its owner
    EXPECT_EQ(store.countOwnedBy(1000), 2u);
    // After this removal, one configuration owned by 1000 and one root configuration with no owner
    // remain, which is what the reload checks.
    store.remove(second.id);
  }
  TunnelConfigurationStore reloaded(folder_);
  EXPECT_EQ(reloaded.configurations().size(), 2u);
  EXPECT_EQ(reloaded.countOwnedBy(1000), 1u);
  EXPECT_EQ(reloaded.countOwnedBy(0), 0u);
  // The owners map sits inside configurations.json under the configuration's id, and the file is
  // version 2.
  EXPECT_NE(readFile().find(R"("owners":{")" + first + R"(":1000})"), std::string::npos);
  EXPECT_NE(readFile().find(R"("version":2)"), std::string::npos);
}

TEST_F(TunnelConfigurationStoreTest, AnEarlierServicesOwnersFileIsFoldedInOnceAndRemoved) {
  // A version-1 file with two configurations and a separate owners file. That owners file also
  // names "gone", which matches no configuration.
  const std::string a = "00000000-0000-4000-8000-00000000000a";
  const std::string b = "00000000-0000-4000-8000-00000000000b";
  Json::Value v1(Json::objectValue);
  v1["version"] = 1;
  v1["configurations"] = Json::Value(Json::arrayValue);
  for (const std::string& id : {a, b}) {
    platform::TunnelConfiguration c;
    c.id = id;
    v1["configurations"].append(platform::tunnelservice::configurationToJson(c));
  }
  writeFile(JsonWriter::write(v1));
  std::ofstream(folder_ / TunnelConfigurationStore::ownersFileName)
      << R"({"owners":{")" + a + R"(":1000,"gone":1000,")" + b + R"(":1001},"version":1})";
  {
    TunnelConfigurationStore store(folder_);
    ASSERT_EQ(store.configurations().size(), 2u);
    // "gone" is dropped, so each uid owns exactly one configuration.
    EXPECT_EQ(store.countOwnedBy(1000), 1u);
    EXPECT_EQ(store.countOwnedBy(1001), 1u);
  }
  // After folding, the owners file is deleted and the main file is rewritten as version 2, so a
  // second load finds the owners in it.
  EXPECT_FALSE(std::filesystem::exists(folder_ / TunnelConfigurationStore::ownersFileName));
  EXPECT_NE(readFile().find(R"("version":2)"), std::string::npos);
  TunnelConfigurationStore again(folder_);
  EXPECT_EQ(again.countOwnedBy(1000), 1u);
  EXPECT_EQ(again.countOwnedBy(1001), 1u);
}

TEST_F(TunnelConfigurationStoreTest, AnUnreadableFileIsSetAsideAndTheStoreStartsEmpty) {
  // Invalid JSON, a configuration with only an id, and a duplicated "version" key are each
  // rejected as a whole.
  for (const std::string text : {"{not json", R"({"version":1,"configurations":[{"id":"x"}]})",
                                 R"({"version":1,"configurations":[],"version":1})"}) {
    SCOPED_TRACE(text);
    writeFile(text);
    TunnelConfigurationStore store(folder_);
    EXPECT_TRUE(store.configurations().empty());
    EXPECT_FALSE(store.readOnly());
    // The bad file is moved aside byte for byte; the store starts empty but stays writable.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "configurations.json"));
    std::ifstream aside(folder_ / "configurations.json.unreadable");
    std::ostringstream kept;
    kept << aside.rdbuf();
    EXPECT_EQ(kept.str(), text);
    // Removed so that the next case starts with no aside copy.
    std::filesystem::remove(folder_ / "configurations.json.unreadable");
  }
}

}  // namespace
}  // namespace tesk
