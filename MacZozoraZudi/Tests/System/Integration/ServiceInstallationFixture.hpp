// A scratch root folder to install the tunnel service into as root, the application side's
// installer over it with its privileged command recorded, and what the installer's requests
// report, for the installation's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TeskMac/system/DirectSystemExtension.hpp"
#include "TeskPlatform/install/ServiceInstallation.hpp"
#include "TeskPlatform/install/ServiceSystemExtensionInstaller.hpp"

namespace tesk::testing {

using platform::ServiceInstallation;
using platform::ServiceInstallLayout;
using Hello = platform::ServiceSystemExtensionInstaller::HelloAnswer;
struct stat statOf(const std::filesystem::path& path);

std::string read(const std::filesystem::path& path);

// The application side's installer over `io` for the package laid out under `root`. The
// privileged command is recorded in `ran` and carried out by `step` (its exit status); without a
// step it admits the member and succeeds. The service answers hello once the member is
// admitted, the session never has the group itself, and the socket listens unless told.
class FakeApplication {
 public:
  FakeApplication(asio::io_context& io, const std::filesystem::path& root,
                  const std::filesystem::path& shipped);
  FakeApplication(const FakeApplication&) = delete;
  FakeApplication& operator=(const FakeApplication&) = delete;

  platform::ServiceSystemExtensionInstaller::Environment env;
  std::function<int(const std::vector<std::string>&)> step;
  std::vector<std::vector<std::string>> ran;
  bool admitted = false;
  bool listening = true;
};

class ServiceInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ServiceInstallation::Environment environment(bool systemd = false);
  std::vector<std::string> systemctlCommands() const;

  // The package's layout under the scratch root: its executable and units, root-owned.
  std::filesystem::path installPackage();

  static constexpr uid_t memberUid = 4242;
  std::filesystem::path root;
  std::filesystem::path shipped;
  std::vector<std::string> commands;
  std::vector<std::string> notes;
  // The exit status of a command line run through the environment; 0 for any other.
  std::map<std::string, int> statuses;
};

inline const std::string kServiceActive =
    "/usr/bin/systemctl --quiet is-active teskvpn-tunnel.service";
inline const std::string kSocketActive =
    "/usr/bin/systemctl --quiet is-active teskvpn-tunnel.socket";
inline const std::string kStopService = "/usr/bin/systemctl --quiet stop teskvpn-tunnel.service";
inline const std::string kStopBoth =
    "/usr/bin/systemctl --quiet stop teskvpn-tunnel.socket teskvpn-tunnel.service";
inline const std::string kStartSocket = "/usr/bin/systemctl start teskvpn-tunnel.socket";
// A tunnel's journal naming the device of a live tunnel (the loopback device is index 1 in every
// network namespace), and one naming a device that went with the process that opened it.
inline const std::string kLiveJournal = R"({"device":{"index":1,"name":"lo"},"version":1})";
inline const std::string kDeadJournal = R"({"device":{"index":7,"name":"tun-gone"},"version":1})";

// The application's requests against the scratch root; the privileged command is recorded and
// carried out in process, as pkexec would run it.
class RecordingDelegate final : public platform::SystemExtensionRequestDelegate {
 public:
  platform::ReplacementAction actionForReplacing(
      const platform::SystemExtensionRequest&, const platform::ServiceBundleInfo& existing,
      const platform::ServiceBundleInfo& replacement) override {
    events.push_back("replace? " + existing.version + " -> " + replacement.version);
    return DirectSystemExtension::replacementAction(existing, replacement);
  }
  void needsUserApproval(const platform::SystemExtensionRequest&) override {
    events.push_back("approval");
  }
  void didFinish(const platform::SystemExtensionRequest&,
                 platform::SystemExtensionResult r) override {
    events.push_back(r == platform::SystemExtensionResult::completed ? "completed"
                                                                     : "after restart");
    done = true;
  }
  void didFail(const platform::SystemExtensionRequest&, const PlatformError& e) override {
    events.push_back("failed " + std::to_string(e.code()));
    done = true;
  }
  std::vector<std::string> events;
  bool done = false;
};

// Activates the service through an installer made from `env`, runs `io` until the request has
// ended, and returns what its delegate was told.
std::vector<std::string> activationEvents(
    asio::io_context& io, const platform::ServiceSystemExtensionInstaller::Environment& env);

}  // namespace tesk::testing
