// The start-failure diagnostics file: its exact bytes, the codes it returns, and how it is
// written into the documents folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include "SystemTestSupport.hpp"
#include "TeskMac/system/OVDiagnosticFile.hpp"
#include "TeskMac/system/UserDocumentsDirectory.hpp"

namespace tesk::testing {
namespace {

// Fixture for the diagnostics-file tests. capture runs captureDiagnostic against the simulated
// service's preferences and the scratch documents folder; written reads back whatever the
// diagnostics file now holds.
class OVDiagnosticFileTest : public TunnelClientHarness, public ::testing::Test {
 protected:
  // Runs one capture to completion and returns its codes. By default the attempt carries the tag
  // the tests give their own stop errors, so an error tagged "THIS-ATTEMPT" counts as this
  // attempt's. Passing std::nullopt gives the capture no attempt to match against.
  MacOVTunnelClient::DiagnosticCodes capture(std::string phase,
                                             std::optional<std::string> attempt = "THIS-ATTEMPT") {
    MacOVTunnelClient::DiagnosticCodes codes;
    auto preferences = service->preferences();
    std::optional<std::filesystem::path> folder;
    // The folder stays empty when documentsAvailable is false, which the last test uses to check
    // that nothing is written and nothing fails.
    if (documentsAvailable) folder = documents.path();
    // The capture itself must succeed in every case. What differs between cases shows only in the
    // returned codes and in the file.
    EXPECT_EQ(outcome([&]() -> Async<void> {
                codes = co_await MacOVTunnelClient::captureDiagnostic(preferences, folder, phase,
                                                                      attempt);
              }),
              "ok");
    return codes;
  }
  std::string written() { return readFile(diagnosticsFile()); }
};

TEST_F(OVDiagnosticFileTest, ExactBytesForNoneOneAndTwoConfigurations) {
  // A foreign configuration alone gives an owned count of 0 and no status or error list.
  service->addConfiguration(foreignConfiguration(), 3);
  EXPECT_EQ(capture("startFailure"), MacOVTunnelClient::DiagnosticCodes{});
  EXPECT_EQ(written(), R"({"ownedManagerCount":0,"phase":"startFailure","schema":1})");

  const auto owned = service->addConfiguration(ownedConfiguration(), 1);
  // One owned configuration adds its status and an empty error list, and still returns no codes.
  EXPECT_EQ(capture("launch"), MacOVTunnelClient::DiagnosticCodes{});
  EXPECT_EQ(
      written(),
      R"({"lastDisconnectErrors":[],"ownedManagerCount":1,"phase":"launch","schema":1,"status":1})");

  service->setLastDisconnectError(owned, SimulatedTunnelService::stopError(1005, "THIS-ATTEMPT"));
  // A held 1005 tagged with this attempt fills both codes. In the cases further down, 1004 also
  // fills both, while 1007 fills only the first.
  EXPECT_EQ(capture("startFailure"), (MacOVTunnelClient::DiagnosticCodes{1005, 1005}));
  EXPECT_EQ(
      written(),
      R"({"lastDisconnectErrors":[{"code":1005,"domain":"TeskVPN.OVProvider"},)"
      R"({"code":3,"domain":"TeskVPN.OVProgressFlags"},{"code":16,"domain":"TeskVPN.OVErrorFlags"}],)"
      R"("ownedManagerCount":1,"phase":"startFailure","schema":1,"status":1})");

  service->addConfiguration(ownedConfiguration(), 3);
  // A second owned configuration drops status and errors from the file and returns no codes, even
  // though one owned configuration still holds a tagged error.
  EXPECT_EQ(capture("stopFailure"), MacOVTunnelClient::DiagnosticCodes{});
  EXPECT_EQ(written(), R"({"ownedManagerCount":2,"phase":"stopFailure","schema":1})");
}

TEST_F(OVDiagnosticFileTest, AFiveErrorChainIsWrittenAsFourMappedEntries) {
  const auto owned = service->addConfiguration(ownedConfiguration(), 1);
  PlatformError fifth("NSURLErrorDomain", -1001);
  PlatformError fourth("org.example.Private", 7, std::nullopt, fifth);
  PlatformError third("NSOSStatusErrorDomain", -50, std::nullopt, fourth);
  PlatformError second("TeskVPNMacPacketTunnel.OVFailure", 8, std::nullopt, third);
  // The chain runs first to fifth through each error's last argument.
  PlatformError first("NEVPNConnectionErrorDomain", 4, std::nullopt, second);
  service->setLastDisconnectError(owned, first);
  // Only the first four errors are written, so the fifth is cut off. The packet-tunnel failure
  // domain is written as "OVFailure" and an unlisted domain as "other", with each code kept as is.
  // No codes come back because no error in the chain carries this attempt's tag.
  EXPECT_EQ(capture("startFailure"), MacOVTunnelClient::DiagnosticCodes{});
  EXPECT_EQ(
      written(),
      R"({"lastDisconnectErrors":[{"code":4,"domain":"NEVPNConnectionErrorDomain"},)"
      R"({"code":8,"domain":"OVFailure"},{"code":-50,"domain":"NSOSStatusErrorDomain"},)"
      R"({"code":7,"domain":"other"}],"ownedManagerCount":1,"phase":"startFailure","schema":1,"status":1})");
}

// Which codes a failed start gets from the error the service holds. The code is taken only
// from this attempt's provider error: an error left by an earlier tunnel gives none.
TEST_F(OVDiagnosticFileTest, CodesComeOnlyFromThisAttemptsProviderError) {
  const auto owned = service->addConfiguration(ownedConfiguration(), 1);
  struct Case {
    const char* name;
    std::optional<PlatformError> error;
    MacOVTunnelClient::DiagnosticCodes expected;
  };
  // The tagged 1004 sits one level under a foreign error and is still expected to be found, so
  // codes are looked for down the chain and not only at its top.
  const PlatformError wrapped("NEVPNErrorDomain", 2, std::nullopt,
                              SimulatedTunnelService::stopError(1004, "THIS-ATTEMPT"));
  const std::vector<Case> cases = {
      {"none held", std::nullopt, {}},
      {"1005 of this attempt",
       SimulatedTunnelService::stopError(1005, "THIS-ATTEMPT"),
       {1005, 1005}},
      {"1005 of an earlier attempt", SimulatedTunnelService::stopError(1005, "EARLIER"), {}},
      {"1007 of this attempt", SimulatedTunnelService::stopError(1007, "THIS-ATTEMPT"), {1007, {}}},
      {"1007 of an earlier attempt", SimulatedTunnelService::stopError(1007, "EARLIER"), {}},
      {"this attempt's error under another", wrapped, {1004, 1004}},
      {"a foreign error only", PlatformError("NEVPNErrorDomain", 2), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->setLastDisconnectError(owned, c.error);
    EXPECT_EQ(capture("startFailure"), c.expected);
  }
  service->setLastDisconnectError(owned, SimulatedTunnelService::stopError(1005, "THIS-ATTEMPT"));
  // A held error tagged like this attempt still gives no codes when the capture has no attempt.
  EXPECT_EQ(capture("startFailure", std::nullopt), MacOVTunnelClient::DiagnosticCodes{});
}

TEST_F(OVDiagnosticFileTest, UnknownPhasesWriteNothing) {
  const auto owned = service->addConfiguration(ownedConfiguration(), 1);
  service->setLastDisconnectError(owned, SimulatedTunnelService::stopError(1005, "THIS-ATTEMPT"));
  // The phase is matched exactly: empty, different case, an unknown word or a trailing space all
  // give no codes and no file.
  for (const char* phase : {"", "StartFailure", "crash", "startFailure "}) {
    EXPECT_EQ(capture(phase), MacOVTunnelClient::DiagnosticCodes{});
    EXPECT_FALSE(hasDiagnostics()) << phase;
  }
}

TEST_F(OVDiagnosticFileTest, TheFileIsPrivateReplacesAPlantedLinkAndLeavesNoTemporary) {
  const auto elsewhere = documents.path() / "target.txt";
  { std::ofstream(elsewhere) << "keep"; }
  // A symlink planted at the diagnostics path must be replaced by a regular file, and the file it
  // pointed to must keep its "keep" content.
  std::filesystem::create_symlink(elsewhere, diagnosticsFile());
  capture("startFailure");
  EXPECT_FALSE(std::filesystem::is_symlink(diagnosticsFile()));
  EXPECT_EQ(readFile(elsewhere), "keep");
  struct stat info {};
  ASSERT_EQ(::stat(diagnosticsFile().c_str(), &info), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so the
  // check also proves none of those is set.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(documents.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only these two names in the folder means the write left no temporary file behind.
  EXPECT_EQ(names, (std::vector<std::string>{"ov-diagnostic.json", "target.txt"}));

  // No folder: nothing is written, and nothing fails.
  documentsAvailable = false;
  // Removes the earlier file so that hasDiagnostics reflects only the capture made with no folder.
  std::filesystem::remove(diagnosticsFile());
  EXPECT_EQ(capture("startFailure"), MacOVTunnelClient::DiagnosticCodes{});
  EXPECT_FALSE(hasDiagnostics());
  // An unwritable folder fails quietly too.
  EXPECT_FALSE(OVDiagnosticFile::write(documents.path() / "missing", "{}"));
}

// The folder named by XDG_DOCUMENTS_DIR in user-dirs.dirs, with $HOME expanded, wins when it
// exists; otherwise home/Documents is used if it exists; otherwise nothing is returned. No folder
// is ever created.
TEST(UserDocumentsDirectoryTest, FindsTheConfiguredFolderOrDocumentsAndNeverCreatesOne) {
  ScratchFolder home;
  const std::string h = home.path().string();
  const auto config = home.path() / ".config";
  std::filesystem::create_directories(config);
  auto write = [&](const std::string& text) { std::ofstream(config / "user-dirs.dirs") << text; };

  // With neither a config file nor a Documents folder, nothing is found and Documents is not
  // created.
  EXPECT_FALSE(userDocumentsDirectory(h, std::nullopt));  // nothing there
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Documents"));

  std::filesystem::create_directories(home.path() / "Documents");
  EXPECT_EQ(userDocumentsDirectory(h, std::nullopt), home.path() / "Documents");

  std::filesystem::create_directories(home.path() / "문서");
  write(
      "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/문서\"\n");
  // Once the named folder exists and the config file names it, it is preferred over Documents.
  EXPECT_EQ(userDocumentsDirectory(h, std::nullopt), std::filesystem::path(h + "/문서"));

  write("XDG_DOCUMENTS_DIR=\"$HOME/Missing\"\n");  // named but absent: fall back
  EXPECT_EQ(userDocumentsDirectory(h, std::nullopt), home.path() / "Documents");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Missing"));

  const auto other = home.path() / "elsewhere";
  std::filesystem::create_directories(other / "docs");
  std::filesystem::create_directories(other / "cfg");
  std::ofstream(other / "cfg" / "user-dirs.dirs")
      << "XDG_DOCUMENTS_DIR=\"" + (other / "docs").string() + "\"\n";
  // A given config folder replaces home/.config, and an absolute path in it is used without
  // expansion.
  EXPECT_EQ(userDocumentsDirectory(h, (other / "cfg").string()), other / "docs");
  // A relative home path gives nothing.
  EXPECT_FALSE(userDocumentsDirectory(std::string("relative/home"), std::nullopt));
}

}  // namespace
}  // namespace tesk::testing
