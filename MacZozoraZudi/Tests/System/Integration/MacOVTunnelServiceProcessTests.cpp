// The tunnel client against the real tunnel service executable in test mode, in the client
// network namespace of the OpenVPN test server: the configuration, statuses, a start the server
// refuses, the diagnostics file, a stop, a restarted service, and no ticket anywhere.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "TeskCore/openvpn/OVAdmissionParser.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"
#include "TeskMac/system/MacAppIdentity.hpp"
#include "TeskMac/system/MacOVTunnelClient.hpp"
#include "TeskPlatform/service/TunnelServiceConnection.hpp"
#include "TeskPlatform/vpn/ServiceVPNPreferences.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakePathMonitor.hpp"
#include "Testing/FakeSysfsTree.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/ServerFixture.hpp"
#include "Testing/TunnelServiceProcess.hpp"

namespace tesk::testing {
namespace {

using namespace std::chrono_literals;
using ovpn::testing::ServerFixture;

// Reads the whole file as bytes and returns them; a path that cannot be opened gives an empty
// string.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each test gets the OpenVPN test server, a fake sysfs tree, a scratch folder named after this
// process, a capture of every log line, the real tunnel service started in the server's client
// network namespace, and a client talking to that service over its socket.
class MacOVTunnelServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped, not failed, when the server fixture cannot run here.
    if (auto reason = ServerFixture::unavailableReason()) TESK_PREREQUISITE_MISSING() << *reason;
    std::string error;
    server_ = ServerFixture::up({}, error);
    ASSERT_TRUE(server_) << error;
    clientNetns_ = server_->env("FIXTURE_CLIENT_NETNS");
    // The fixture name is the namespace name without its last four characters, and the service's
    // interface is registered under that name with "-vc" appended.
    const std::string fixtureName = clientNetns_.substr(0, clientNetns_.size() - 4);
    sysfs_.addInterface(fixtureName + "-vc", 1, "", true);
    // Clearing the folder first removes whatever an earlier run with the same process id left
    // behind.
    folder_ =
        std::filesystem::temp_directory_path() / ("tesk-sysint-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "state");
    std::filesystem::create_directories(folder_ / "Documents");
    std::ofstream(folder_ / "resolv.conf") << "nameserver 198.18.0.1\n";
    // Every log line, from whatever thread logs it, is appended under logMutex_, and the final
    // scan for secrets reads logs_ under that same mutex.
    capture_ = std::make_unique<LogCaptureSink>([this](const LogLine& line) {
      std::lock_guard lock(logMutex_);
      logs_ += line.message + "\n";
    });
    // The service must already be listening when the preferences are made, because they are given
    // its socket path.
    startService();
    paths_.setCurrent(FakePathMonitor::satisfied({platform::InterfaceKind::wiredEthernet}));
    preferences_ =
        platform::ServiceVPNPreferences::make(io_.get_executor(), SystemClock::shared(), socket());
    MacOVTunnelClient::Environment env;
    env.executor = io_.get_executor();
    env.clock = &SystemClock::shared();
    env.preferences = preferences_;
    // Activation does nothing here because the service process was already started by the fixture.
    env.activateExtension = []() -> Async<void> { co_return; };
    env.pathMonitors = paths_.factory();
    // The client writes ov-diagnostic.json into this folder, and the test reads it there.
    env.documentsDirectory = [this] { return std::optional(folder_ / "Documents"); };
    env.bundleIdentifier = MacAppIdentity::containerID;
    client_ = MacOVTunnelClient::make(std::move(env));
  }

  // Client and preferences are released before the poll, so whatever their release queued on io_
  // still runs; restart() is needed because io_ stops once runAsync has run it.
  void TearDown() override {
    if (service_ > 0) stopService(SIGKILL);
    client_.reset();
    preferences_.reset();
    io_.restart();
    io_.poll();
    capture_.reset();
    server_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  std::string socket() const { return (folder_ / "tunnel.sock").string(); }

  // Runs the service executable inside the client namespace with the socket path, state folder,
  // 4242, the sysfs root and resolv.conf as arguments, sending its output to service.log, and
  // waits until its socket accepts a connection.
  void startService() {
    std::filesystem::remove(socket());  // a stopped service leaves its socket behind
    service_ =
        spawnProcess(tunnelServiceCommand({clientNetns_, TESK_SERVICE_BINARY, socket(),
                                           (folder_ / "state").string(), "4242", sysfs_.root(),
                                           (folder_ / "resolv.conf").string()}),
                     (folder_ / "service.log").string());
    // This connection only checks that the service is up, so it is closed at once.
    auto connection = connectWhenUp(io_, socket());
    ASSERT_TRUE(connection) << "the service did not come up";
    connection->close();
  }

  // std::exchange sets service_ to -1 before the stop, so TearDown does not signal a process that
  // is already gone.
  int stopService(int signal) { return stopProcess(std::exchange(service_, -1), signal); }

  // Material the server refuses: a well-formed ticket it never issued.
  std::shared_ptr<OVTicketLease> refusedLease() {
    // Reversing an issued ticket keeps its form but not its value; for example, "ab12" becomes
    // "21ba".
    const std::string issued = server_->newTicket().first;
    const std::string ticket(issued.rbegin(), issued.rend());
    const std::string session = ovpn::testing::sessionNameFor(ticket);
    const std::string dir = server_->env("FIXTURE_DIR");
    const std::string reply = fixtureAdmissionReply(
        {server_->env("FIXTURE_HOST"), server_->env("FIXTURE_TLS_SERVER_NAME"), dir + "/ca.crt",
         dir + "/tc2-client.key", ticket, session});
    const auto node = QualifiedOVNode::make("fixture", server_->env("FIXTURE_HOST"), 1194,
                                            server_->env("FIXTURE_TLS_SERVER_NAME"));
    const double now = OVMonotonicClock::now();
    // Both the ticket and the session name are recorded so that the last check can look for them
    // everywhere.
    secrets_.push_back(ticket);
    secrets_.push_back(session);
    return std::make_shared<OVTicketLease>(OVAdmissionParser::parse(reply, node, now, now));
  }

  // Runs the body on io_ for at most 60 seconds and turns the result into a string: "ok";
  // "OVFailure.<name>", with "(<code>)" added when that kind carries a code, for example
  // "OVFailure.tunnelFailure(1010)"; or "other: " followed by the exception's message.
  std::string outcome(std::function<Async<void>()> body) {
    try {
      runAsync(io_, body(), 60s);
      return "ok";
    } catch (const OVFailure& failure) {
      return std::string("OVFailure.") + OVFailure::name(failure.kind()) +
             (OVFailure::hasCode(failure.kind()) ? "(" + std::to_string(failure.code()) + ")" : "");
    } catch (const std::exception& error) {
      return std::string("other: ") + error.what();
    }
  }

  std::unique_ptr<ServerFixture> server_;
  std::string clientNetns_;
  FakeSysfsTree sysfs_;
  FakePathMonitor paths_;
  std::filesystem::path folder_;
  std::unique_ptr<LogCaptureSink> capture_;
  std::mutex logMutex_;
  std::string logs_;
  asio::io_context io_;
  // A value of -1 means no service process is running.
  pid_t service_ = -1;
  std::shared_ptr<platform::ServiceVPNPreferences> preferences_;
  std::shared_ptr<MacOVTunnelClient> client_;
  // Every ticket and session name handed out during the test, none of which may appear in any text
  // the last check reads.
  std::vector<std::string> secrets_;
};

TEST_F(MacOVTunnelServiceProcess,
       PreparesFollowsFailsWithThisAttemptsCodeStopsAndSurvivesARestart) {
  auto client = client_;
  auto preferences = preferences_;
  // prepare has to succeed before the client has a configuration whose statuses can be inspected.
  ASSERT_EQ(outcome([client]() -> Async<void> { co_await client->prepare(); }), "ok");
  std::vector<OVSystemStatus> statuses;
  ASSERT_EQ(outcome([&]() -> Async<void> {
              statuses = co_await MacOVTunnelClient::inspectOwnedStatuses(preferences);
            }),
            "ok");
  EXPECT_EQ(statuses, std::vector<OVSystemStatus>{OVSystemStatus::disconnected});
  std::optional<OVSystemStatus> first;
  ASSERT_EQ(outcome([&]() -> Async<void> {
              auto stream = client->statuses();
              first = co_await stream.next();
            }),
            "ok");
  EXPECT_EQ(first, OVSystemStatus::disconnected);

  // The server refuses the ticket: the start fails with the stop code of this very attempt.
  auto lease = refusedLease();
  // The failure string is kept here and checked only once the recorded code is known.
  const std::string failed =
      outcome([client, lease]() -> Async<void> { co_await client->start(lease); });
  std::optional<PlatformError> last;
  ASSERT_EQ(outcome([&]() -> Async<void> {
              auto managers = co_await preferences->loadAll();
              last = co_await managers.at(0)->connection()->fetchLastDisconnectError();
            }),
            "ok");
  ASSERT_TRUE(last);
  // A start that fails still leaves an active attempt ID, and the recorded error must carry that
  // same ID.
  ASSERT_TRUE(client->activeAttemptID());
  EXPECT_EQ(last->domain(), "TeskVPN.OVProvider");
  EXPECT_EQ(last->attemptID(), client->activeAttemptID());
  EXPECT_NE(last->code(), 0);
  // Codes 1004 and 1005 map to transientTransport and every other code maps to tunnelFailure, so
  // 1005 must give "OVFailure.transientTransport(1005)".
  const bool transient = last->code() == 1004 || last->code() == 1005;
  EXPECT_EQ(failed, std::string("OVFailure.") +
                        (transient ? "transientTransport(" : "tunnelFailure(") +
                        std::to_string(last->code()) + ")");
  const std::string diagnostics = readText(folder_ / "Documents/ov-diagnostic.json");
  // Both the code and the domain must appear as one object with its keys in this exact order.
  EXPECT_NE(diagnostics.find(R"({"code":)" + std::to_string(last->code()) +
                             R"(,"domain":"TeskVPN.OVProvider"})"),
            std::string::npos)
      << diagnostics;
  EXPECT_NE(diagnostics.find(R"("ownedManagerCount":1,"phase":"startFailure","schema":1)"),
            std::string::npos);

  ASSERT_EQ(outcome([client]() -> Async<void> { co_await client->stop(); }), "ok");

  // A restarted service still holds the configuration; the client finds it again.
  std::string before;
  ASSERT_EQ(outcome([&]() -> Async<void> {
              before = (co_await preferences->loadAll()).at(0)->identifier();
            }),
            "ok");
  // SIGTERM lets the service end normally, and the test requires a stop status of 0; startService
  // then removes the socket file the service left behind.
  EXPECT_EQ(stopService(SIGTERM), 0);
  startService();
  ASSERT_EQ(outcome([client]() -> Async<void> { co_await client->prepare(); }), "ok");
  std::vector<std::string> ids;
  ASSERT_EQ(outcome([&]() -> Async<void> {
              for (const auto& m : co_await preferences->loadAll()) ids.push_back(m->identifier());
            }),
            "ok");
  // After the second prepare there is still exactly one configuration, the one saved before the
  // restart, and no new one was added.
  EXPECT_EQ(ids, std::vector<std::string>{before});

  // No ticket or session name in the logs, files or command lines.
  std::vector<std::string> places = {readText("/proc/" + std::to_string(service_) + "/cmdline"),
                                     readText("/proc/" + std::to_string(service_) + "/environ"),
                                     readText("/proc/self/cmdline")};
  // This covers every file under the scratch folder, including service.log, the service's state
  // and the diagnostics file.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
    if (entry.is_regular_file()) places.push_back(readText(entry.path()));
  }
  {
    std::lock_guard lock(logMutex_);
    places.push_back(logs_);
  }
  for (const auto& text : places) {
    for (const auto& secret : secrets_) EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace tesk::testing
