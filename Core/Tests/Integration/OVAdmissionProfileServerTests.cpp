// The profile our admission parser builds, used unchanged by Debian's openvpn 2.6 client
// against a real OpenVPN 2.6 server (scripts/ovpn-fixture, in network namespaces of its own).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <json/value.h>

#include "TeskCore/openvpn/OVAdmissionParser.hpp"
#include "TeskCore/openvpn/OVMaterial.hpp"
#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"
#include "TeskSupport/Json.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/OVFixtureScript.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

// The fixture script of the repository, found from this file's place in the tree.
// The build passes the absolute path: __FILE__ is relative to the build folder under Ninja.
fs::path fixtureScript() {
  return TESK_OVPN_FIXTURE;
}

using testing::runShell;
using testing::shellQuote;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writePrivateFile(const fs::path& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), 0600);
}

std::optional<std::string> unavailableReason() {
  if (auto reason = testing::ovFixtureUnavailableReason()) return reason;
  if (!fs::exists(fixtureScript())) return "no scripts/ovpn-fixture";
  return std::nullopt;
}

class OVAdmissionProfileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = unavailableReason()) TESK_PREREQUISITE_MISSING() << *reason;
    name_ = "adm" + std::to_string(::getpid() % 100000);
    std::string out;
    up_ = testing::ovFixtureUp(fixtureScript(), name_, 300, env_, out);
    ASSERT_TRUE(up_) << out;
    ASSERT_FALSE(env_["FIXTURE_DIR"].empty()) << out;
    char pattern[] = "/tmp/ov-admission-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    workDir_ = pattern;
  }

  void TearDown() override {
    if (clientPid_ > 0) {
      ::kill(clientPid_, SIGTERM);
      for (int i = 0; i < 50 && ::kill(clientPid_, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (::kill(clientPid_, 0) == 0) ::kill(clientPid_, SIGKILL);
    }
    if (!workDir_.empty()) fs::remove_all(workDir_);
    if (up_) testing::ovFixtureDown(fixtureScript(), name_);
  }

  std::string name_;
  bool up_ = false;
  std::map<std::string, std::string> env_;
  fs::path workDir_;
  pid_t clientPid_ = 0;
};

TEST_F(OVAdmissionProfileServerTest, DebianClientConnectsWithTheProfileUnchanged) {
  const fs::path dir = env_["FIXTURE_DIR"];
  const std::string host = env_["FIXTURE_HOST"];
  const std::int64_t port = std::stoll(env_["FIXTURE_PORT"]);
  const std::string tlsName = env_["FIXTURE_TLS_SERVER_NAME"];

  // The CA pin, computed by the openssl tool rather than by our own code.
  int status = 0;
  const std::string pin =
      runShell("openssl x509 -in " + shellQuote(dir / "ca.crt") + " -outform DER | sha256sum",
               status)
          .substr(0, 64);
  ASSERT_EQ(status, 0);
  const QualifiedOVNode node = QualifiedOVNode::make("fixture-1", host, port, tlsName, pin);

  // The reply the service would send for this server.
  Json::Value connection(Json::objectValue);
  connection["serverId"] = "fixture-1";
  connection["transport"] = "openvpn-tcp";
  connection["host"] = host;
  connection["port"] = Json::Value(static_cast<Json::Int64>(port));
  connection["tlsServerName"] = tlsName;
  connection["ca"] = readFile(dir / "ca.crt");
  connection["tlsCryptV2"] = readFile(dir / "tc2-client.key");
  Json::Value reply(Json::objectValue);
  reply["serverId"] = "fixture-1";
  reply["transport"] = "openvpn-tcp";
  reply["validForSeconds"] = 90;
  reply["ticket"] = env_["FIXTURE_TICKET"];
  reply["sessionName"] = env_["FIXTURE_SESSION_NAME"];  // the fixture's own derivation
  reply["connection"] = connection;

  const double now = OVMonotonicClock::now();
  const OVMaterial material = OVAdmissionParser::parse(JsonWriter::write(reply), node, now, now);
  // Byte for byte what the fixture's independent template builder wrote.
  ASSERT_EQ(material.profile, readFile(env_["FIXTURE_PROFILE_FILE"]));

  const fs::path profile = workDir_ / "profile.ovpn";
  const fs::path credentials = workDir_ / "credentials";
  const fs::path log = workDir_ / "client.log";
  const fs::path pidFile = workDir_ / "client.pid";
  writePrivateFile(profile, material.profile);
  writePrivateFile(credentials, material.sessionName + "\n" + material.ticket + "\n");

  // The profile goes in as it is; the command line adds only what the engine supplies at run
  // time (credentials) and how this process watches the client.
  runShell("ip netns exec " + shellQuote(env_["FIXTURE_CLIENT_NETNS"]) + " openvpn --config " +
               shellQuote(profile) + " --auth-user-pass " + shellQuote(credentials) +
               " --disable-dco --verb 3 --connect-retry-max 1 --writepid " + shellQuote(pidFile) +
               " --log " + shellQuote(log) + " --daemon ov-admission-client",
           status);
  ASSERT_EQ(status, 0) << readFile(log);

  std::string state = "timed out";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit) {
    if (clientPid_ == 0) {
      const std::string pidText = readFile(pidFile);
      if (!pidText.empty()) clientPid_ = static_cast<pid_t>(std::atoi(pidText.c_str()));
    }
    const std::string text = readFile(log);
    if (text.find("Initialization Sequence Completed") != std::string::npos) {
      state = "connected";
      break;
    }
    if (text.find("AUTH_FAILED") != std::string::npos) {
      state = "auth failed";
      break;
    }
    if (text.find("Exiting due to fatal error") != std::string::npos ||
        text.find("process exiting") != std::string::npos) {
      state = "exited";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(state, "connected") << readFile(log);
  EXPECT_NE(readFile(env_["FIXTURE_AUTH_LOG"]).find("ACCEPT user=" + material.sessionName),
            std::string::npos);
}

}  // namespace
}  // namespace tesk
