// Every state file the tunnel service reads back - the configuration store, an earlier service's
// owners file, the restore journal and the resolv.conf backup - against files planted or damaged
// in its state folder: none hangs the service, grows it by the file's size or is written
// through, and each one it cannot read is set aside and kept.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "TeskPacketTunnel/store/TunnelConfigurationStore.hpp"
#include "TeskPlatform/tunnel/ResolvConfFile.hpp"
#include "TeskPlatform/tunnel/TunnelStateJournal.hpp"
#include "TeskSupport/Crypto.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

long peakKilobytes() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// What the service does with one state file.
struct Reader {
  const char* name;
  const char* file;
  // Reads the file back as the service does at start-up.
  std::function<void(const fs::path& folder)> read;
  // Writes the file as the service does; none for a file the service no longer writes.
  std::function<void(const fs::path& folder)> write;
  // This reader's content of another version, and whether it is kept in place (a newer store
  // makes the store read-only instead of being set aside); none: the file has no version.
  std::optional<std::string> otherVersion;
  bool otherVersionStays = false;
  // False for the resolv.conf backup: bytes that differ from what was backed up are kept in
  // place for repair (ResolvConfFileTests); only what is no regular file is set aside.
  bool setsAsideCorruptContent = true;
};

class HostileStateFileTest : public ::testing::Test {
 protected:
  HostileStateFileTest()
      : folder_(fs::temp_directory_path() / ("tesk-hostile-" + std::to_string(::getpid()))) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  ~HostileStateFileTest() override { fs::remove_all(folder_); }

  // The tunnel's resolv.conf in the folder, and the record an interrupted tunnel left.
  Json::Value resolvRecord() const {
    const std::string ours = platform::ResolvConfFile::contentFor({"10.8.0.1"});
    std::ofstream(folder_ / "resolv.conf", std::ios::trunc) << ours;
    Json::Value record(Json::objectValue);
    record["path"] = (folder_ / "resolv.conf").string();
    record["kind"] = "file";
    record["method"] = "replace";
    record["hash"] = crypto::sha256Hex(ours);
    record["backupHash"] = crypto::sha256Hex("nameserver 192.0.2.53\n");
    record["mode"] = 0644;
    record["uid"] = static_cast<Json::UInt>(::getuid());
    record["gid"] = static_cast<Json::UInt>(::getgid());
    return record;
  }

  std::vector<Reader> readers() const {
    return {
        {"configuration store", TunnelConfigurationStore::fileName,
         [](const fs::path& folder) {
           TunnelConfigurationStore store(folder);
           EXPECT_TRUE(store.configurations().empty());
         },
         [](const fs::path& folder) {
           platform::TunnelConfiguration c;
           c.serverAddress = "TeskVPN OV";
           TunnelConfigurationStore(folder).save(c, 1000);
         },
         R"({"version":3,"configurations":[]})", true},
        {"earlier owners file", "configuration-owners.json",
         [](const fs::path& folder) {
           TunnelConfigurationStore store(folder);
           EXPECT_EQ(store.countOwnedBy(1000), 0u);
         },
         nullptr, R"({"owners":{},"version":2})"},
        {"restore journal", platform::TunnelStateJournal::fileName,
         [](const fs::path& folder) {
           EXPECT_EQ(platform::TunnelStateJournal(folder).read(), std::nullopt);
         },
         [](const fs::path& folder) {
           platform::TunnelStateJournal(folder).write(Json::Value(Json::objectValue));
         },
         R"({"version":99})"},
        {"resolv.conf backup", platform::ResolvConfFile::backupName,
         [this](const fs::path& folder) {
           const Json::Value record = resolvRecord();
           const std::string ours = contents(folder / "resolv.conf");
           EXPECT_THROW(platform::ResolvConfFile(folder / "resolv.conf", folder).undo(record),
                        std::system_error);
           EXPECT_EQ(contents(folder / "resolv.conf"), ours);
         },
         [](const fs::path& folder) {
           std::ofstream(folder / "resolv.conf", std::ios::trunc) << "nameserver 192.0.2.53\n";
           const int held = platform::ResolvConfFile(folder / "resolv.conf", folder)
                                .install({"10.8.0.1"}, [](const Json::Value&) {});
           if (held >= 0) ::close(held);  // the writer gone, as after a kill
         },
         std::nullopt, false, false},
    };
  }

  fs::path folder_;
};

TEST_F(HostileStateFileTest, AFileTheServiceCannotReadIsSetAsideKeptAndNeverWrittenThrough) {
  const fs::path fifo = folder_ / "planted-fifo";
  const fs::path victim = folder_ / "victim";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A sparse file: large to read, free on disk.
  constexpr off_t oversize = 256 * 1024 * 1024;

  for (const Reader& reader : readers()) {
    const fs::path file = folder_ / reader.file;
    struct Plant {
      const char* name;
      std::function<void()> make;
      // What is set aside must still be it; "" for a link (checked by its target).
      std::string text;
    };
    std::vector<Plant> plants = {
        {"oversize",
         [&] {
           std::ofstream(file).close();
           fs::resize_file(file, oversize);
         },
         ""},
        {"link to a FIFO", [&] { fs::create_symlink(fifo, file); }, ""},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, ""},
    };
    if (reader.setsAsideCorruptContent) {
      plants.push_back(
          {"corrupt", [&] { std::ofstream(file) << "{\"version\":1,"; }, "{\"version\":1,"});
    }
    if (reader.otherVersion && !reader.otherVersionStays) {
      plants.push_back({"other version", [&] { std::ofstream(file) << *reader.otherVersion; },
                        *reader.otherVersion});
    }
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(reader.name) + ": " + plant.name);
      fs::remove_all(folder_ / "resolv.conf");
      plant.make();
      const auto kind = fs::symlink_status(file).type();
      const long before = peakKilobytes();
      reader.read(folder_);
      // Far less than the file's size, even under the sanitizers' bookkeeping.
      EXPECT_LT(peakKilobytes() - before, 64 * 1024);

      const fs::path aside = file.string() + ".unreadable";
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
      ASSERT_EQ(fs::symlink_status(aside).type(), kind);
      if (!plant.text.empty()) {
        EXPECT_EQ(contents(aside), plant.text);
      }
      if (kind == fs::file_type::symlink) {
        EXPECT_NE(fs::read_symlink(aside), "");
      }
      if (kind == fs::file_type::regular && plant.text.empty()) {
        EXPECT_EQ(fs::file_size(aside), static_cast<std::uintmax_t>(oversize));
      }
      EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
      // Planted again: an earlier set-aside file is never replaced.
      plant.make();
      reader.read(folder_);
      EXPECT_EQ(fs::symlink_status(aside).type(), kind);
      EXPECT_EQ(fs::symlink_status(aside.string() + ".2").type(), kind);
      fs::remove(aside);
      fs::remove(aside.string() + ".2");
      fs::remove(folder_ / TunnelConfigurationStore::fileName);
    }

    if (reader.write) {
      SCOPED_TRACE(std::string(reader.name) + ": planted temporary link");
      std::ofstream(victim, std::ios::trunc) << "not yours";
      fs::create_symlink(victim, file.string() + ".new");
      reader.write(folder_);
      EXPECT_EQ(contents(victim), "not yours");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".new")));
      fs::remove(file);
    }
  }
}

}  // namespace
}  // namespace tesk
