// The product without its window, end to end: the application model with the application's
// flags, the real member service over HTTPS to the fake membership server, the real tunnel client
// and the tunnel service executable in the OpenVPN test server's client namespace. Login,
// allocation, admission, traffic, a server that dies and comes back, disconnect and logout; the
// namespace's network state is as before afterwards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <json/value.h>

#include "System/ScriptedSystemParts.hpp"
#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/membership/OfficialNoticeService.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/openvpn/OVAttemptPathMonitor.hpp"
#include "TeskCore/openvpn/OVConnectionCoordinator.hpp"
#include "TeskMac/system/DirectSystemExtension.hpp"
#include "TeskMac/system/MacOVTunnelClient.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskPlatform/network/NetlinkPathMonitor.hpp"
#include "TeskPlatform/vpn/ServiceVPNPreferences.hpp"
#include "TeskPlatform/vpn/VPNConnection.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AllocationFixtures.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakeMembershipServer.hpp"
#include "Testing/FakeSysfsTree.hpp"
#include "Testing/IcmpEcho.hpp"
#include "Testing/InMemorySecretStore.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/OVFixtureScript.hpp"
#include "Testing/TunnelServiceProcess.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::FakeMembershipServer;
using testing::FakeReply;
using State = OVConnectionCoordinator::State;
namespace fs = std::filesystem;

std::map<std::string, std::string> keyValues(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One ICMP echo of 1200 bytes from the calling thread's namespace; true on a reply within 1 s.
bool ping(const std::string& address, std::uint16_t sequence) {
  testing::IcmpPinger pinger(false);
  pinger.send(address, 0x7e57, sequence, 1200);
  return pinger.awaitReply(0x7e57, 1s).has_value();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fixture's OpenVPN server ("fixture" at 198.18.0.1:1194) as the membership API lists it.
std::string loginReply() {
  Json::Value server(Json::objectValue);
  server["id"] = "fixture";
  server["name"] = "시험 서버";
  server["country"] = "KR";
  server["endpoint"] = "198.18.0.1:1194";
  Json::Value reply(Json::objectValue);
  reply["registrationId"] = 77;
  reply["transportPolicy"] = "tcp-sstp-v1";
  reply["servers"].append(server);
  reply["selectedServerId"] = "fixture";
  return JsonWriter::write(reply);
}

std::string directory(const std::string& tlsName) {
  Json::Value endpoint(Json::objectValue);
  endpoint["host"] = "198.18.0.1";
  endpoint["port"] = 1194;
  endpoint["tlsName"] = tlsName;
  Json::Value server(Json::objectValue);
  server["id"] = "fixture";
  server["name"] = "시험 서버";
  server["country"] = "대한민국";
  server["online"] = true;
  server["transports"]["openvpn"] = endpoint;
  Json::Value document(Json::objectValue);
  document["schemaVersion"] = 1;
  document["revision"] = 1;
  document["generatedAt"] = 100;
  document["refreshAfterSeconds"] = 30;
  document["maxCacheAgeSeconds"] = 300;
  document["servers"].append(server);
  return JsonWriter::write(document);
}

class AppModelEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      TESK_PREREQUISITE_MISSING() << "needs root (network namespaces, TUN, nftables)";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
      TESK_PREREQUISITE_MISSING() << "no /dev/net/tun";
    if (testing::runShell("command -v openvpn nft ip").empty())
      TESK_PREREQUISITE_MISSING() << "needs openvpn, nft, ip";
    name_ = "mdl" + std::to_string(::getpid() % 100000);
    const std::string out = testing::runShell(testing::shellQuote(TESK_OVPN_FIXTURE) +
                                              " up --name " + name_ + " --ttl 300 2>&1");
    fixture_ = keyValues(out);
    ASSERT_FALSE(fixture_["FIXTURE_DIR"].empty()) << out;
    up_ = true;
    netns_ = fixture_["FIXTURE_CLIENT_NETNS"];
    folder_ = fs::temp_directory_path() / ("tesk-e2e-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "state");
    // The namespace's own resolv.conf: "ip netns exec" puts it in place of /etc/resolv.conf.
    netnsEtc_ = fs::path("/etc/netns") / netns_;
    fs::create_directories(netnsEtc_);
    std::ofstream(netnsEtc_ / "resolv.conf") << "nameserver 198.18.0.1\n";
    // The client's veth counts as wired for every path monitor.
    sysfs_.addInterface(name_ + "-vc", 1, "", true);
    testing::runShell("ip -n " + netns_ + " link set lo up");
  }

  void TearDown() override {
    if (service_ > 0) {
      ::kill(service_, SIGTERM);
      for (int i = 0; i < 100 && ::waitpid(service_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
      ::kill(service_, SIGKILL);
      ::waitpid(service_, nullptr, 0);
    }
    if (!netnsEtc_.empty()) fs::remove_all(netnsEtc_);
    if (!folder_.empty()) fs::remove_all(folder_);
    if (up_)
      testing::runShell(testing::shellQuote(TESK_OVPN_FIXTURE) + " down --name " + name_ + " 2>&1");
  }

  // Links, routes, rules, the nft ruleset and resolv.conf of the client namespace.
  std::string networkState() {
    const std::string ns = " -n " + netns_ + " ";
    return "links:\n" + testing::runShell("ip" + ns + "link show") + "routes:\n" +
           testing::runShell("ip" + ns + "route show table all") +
           testing::runShell("ip" + ns + "-6 route show table all") + "rules:\n" +
           testing::runShell("ip" + ns + "rule show") +
           testing::runShell("ip" + ns + "-6 rule show") + "nft:\n" +
           testing::runShell("ip netns exec " + netns_ + " nft list ruleset") + "resolv.conf:\n" +
           readText(netnsEtc_ / "resolv.conf");
  }

  void startService() {
    const std::string socket = (folder_ / "tunnel.sock").string();
    service_ = testing::spawnProcess(testing::tunnelServiceCommand(
        {netns_, TESK_SERVICE_BINARY, socket, (folder_ / "state").string(), "0", sysfs_.root(),
         std::nullopt}));
    // The application's link finds the service once its socket exists (a connect before it
    // listens is tried again). A patience, not a target: a sanitized service on a machine whose
    // cores are all busy can take many seconds to make its socket.
    ASSERT_TRUE(testing::waitForPathWhileRunning(service_, socket, 60s))
        << "the tunnel service did not come up";
  }

  // A fresh ticket the fixture's server will accept, as a "tcp-connect" reply.
  std::string admissionReply() {
    auto ticket = keyValues(
        testing::runShell(testing::shellQuote(TESK_OVPN_FIXTURE) + " ticket --name " + name_));
    const std::string dir = fixture_["FIXTURE_DIR"];
    return testing::fixtureAdmissionReply(
        {fixture_["FIXTURE_HOST"], fixture_["FIXTURE_TLS_SERVER_NAME"], dir + "/ca.crt",
         dir + "/tc2-client.key", ticket["FIXTURE_TICKET"], ticket["FIXTURE_SESSION_NAME"]});
  }

  std::string name_, netns_;
  std::map<std::string, std::string> fixture_;
  bool up_ = false;
  fs::path folder_, netnsEtc_;
  testing::FakeSysfsTree sysfs_;
  pid_t service_ = -1;
};

TEST_F(AppModelEndToEndTest, LoginConnectRecoverDisconnectLogout) {
  // The veth's IPv6 link-local address settles (duplicate address detection) before the state
  // is noted.
  for (int i = 0; i < 100; ++i) {
    const std::string addresses = testing::runShell("ip -n " + netns_ + " -6 addr show");
    if (addresses.find("scope link") != std::string::npos &&
        addresses.find("tentative") == std::string::npos)
      break;
    std::this_thread::sleep_for(50ms);
  }
  const std::string before = networkState();
  startService();

  // The application's side runs in the client namespace, on a thread of its own.
  std::thread app([&] {
    const int fd = ::open(("/var/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);

    asio::io_context io;
    Clock& clock = SystemClock::shared();
    auto runUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      io.restart();
      while (!done() && std::chrono::steady_clock::now() < until) {
        io.run_one_for(5ms);
        if (io.stopped()) io.restart();
      }
      return done();
    };

    FakeMembershipServer server;
    server.script("device-login", FakeReply::json(200, loginReply()));
    server.script("server-directory",
                  FakeReply::json(200, directory(fixture_["FIXTURE_TLS_SERVER_NAME"])));
    server.script("account-profile",
                  FakeReply::json(200, R"({"username":"member","deviceLimit":3,)"
                                       R"("expiresAt":"2099-12-31","remainingDays":999})"));
    server.script("device-session", FakeReply::json(200, R"({"valid":true})"));
    server.script("device-logout", FakeReply::json(200, "{}"));
    server.script("notices", FakeReply::json(200, R"({"items":[],"hasMore":false})"));
    server.respond("server-allocate", [](const testing::RecordedRequest& request) {
      const std::string id = testing::allocation::requestIDOf(request.body);
      return FakeReply::json(
          200, testing::allocation::withRequestID(testing::allocation::offer({"fixture"}), id));
    });
    server.respond("tcp-connect", [this](const testing::RecordedRequest&) {
      return FakeReply::json(200, admissionReply());
    });
    auto count = [&](const std::string& path) {
      int n = 0;
      for (const auto& request : server.requests()) n += request.path == path ? 1 : 0;
      return n;
    };

    auto client = std::make_shared<platform::CurlHttpClient>(
        platform::CurlHttpClient::Options{server.caPEM()});
    auto transport = std::make_shared<MemberHTTPTransport>(server.baseURL(), client);
    auto vault =
        std::make_shared<CredentialVault>(std::make_shared<testing::InMemorySecretStore>(),
                                          std::string("test.e2e"), AppleClientPlatform::macOS);
    auto service = OVMemberService::make(
        {}, transport, vault, AppleClientPlatform::macOS, OVTrustPolicy::centralHTTPS,
        AppleOVCapabilities::registrationNodeIDs(),
        std::make_shared<OfficialNoticeService>(server.baseURL(), client), clock);

    // Activation through the installer interface; the scripted installer completes at once.
    auto installer = std::make_shared<testing::ScriptedInstaller>(io.get_executor());
    std::weak_ptr<testing::ScriptedInstaller> weakInstaller = installer;
    installer->onSubmit = [weakInstaller](const testing::ScriptedInstaller::Submitted&) {
      if (auto installer = weakInstaller.lock())
        installer->finish(installer->requests.size() - 1,
                          platform::SystemExtensionResult::completed);
    };
    auto extension = DirectSystemExtension::make(
        {io.get_executor(), &clock, installer,
         MacAppIdentity{MacAppIdentity::containerID, "/opt/teskvpn-test"}, "/opt/teskvpn-test"});
    const auto monitors = platform::NetlinkPathMonitor::factory(sysfs_.root());
    MacOVTunnelClient::Environment environment;
    environment.executor = io.get_executor();
    environment.clock = &clock;
    environment.preferences = platform::ServiceVPNPreferences::make(
        io.get_executor(), clock, (folder_ / "tunnel.sock").string());
    environment.activateExtension = [extension]() -> Async<void> {
      co_await extension->ensureActivated();
    };
    environment.pathMonitors = monitors;
    environment.bundleIdentifier = MacAppIdentity::containerID;
    auto tunnel = MacOVTunnelClient::make(environment);
    auto coordinator = std::make_shared<OVConnectionCoordinator>(io.get_executor(), clock, tunnel);

    // The application's flags, with a short recovery pause.
    AppModelArguments arguments;
    arguments.service = service;
    arguments.connection = coordinator;
    arguments.pathWatcher = std::make_shared<OVAttemptPathMonitor>(io.get_executor(), monitors);
    arguments.recoveryPause = [&clock](int) -> Async<void> { co_await clock.sleep(1); };
    auto model = AppModel::make(arguments, AppModelEnvironment{io.get_executor(), clock});

    // Login.
    model->login("member", "e2e-Pa55word!", true, false);
    ASSERT_TRUE(runUntil([&] { return !model->isLoggingIn.value(); }, 20s));
    ASSERT_TRUE(model->account.value()) << model->loginError.value().value_or("");
    EXPECT_EQ(model->selectedServerID.value(), "fixture");

    // Connect: allocation, admission, the tunnel up.
    const auto pressed = std::chrono::steady_clock::now();
    model->toggleConnection();
    ASSERT_TRUE(runUntil(
        [&] {
          return model->connectionState.value() == State::connected ||
                 (!model->hasConnectionTask() &&
                  model->connectionState.value() != State::connecting);
        },
        60s));
    ASSERT_EQ(model->connectionState.value(), State::connected)
        << model->connectionError.value().value_or("");
    const double pressToConnected = secondsSince(pressed);
    EXPECT_EQ(count("server-allocate"), 1);
    EXPECT_EQ(count("tcp-connect"), 1);

    // Pings through the tunnel move the rates.
    bool moved = false;
    for (std::uint16_t i = 0; i < 20 && !moved; ++i) {
      std::thread pinger([&, i] { ping("10.213.1.1", i); });
      runUntil([] { return false; }, 1s);
      pinger.join();
      const auto& rates = model->trafficRates.value();
      moved = rates && rates->downloadMbps > 0 && rates->uploadMbps > 0;
    }
    EXPECT_TRUE(moved) << model->trafficText(true) << " / " << model->trafficText(false);

    // The application's connection to the service drops twenty times while the tunnel runs on
    // in the service: the link finds the service again by itself, the connection stays as it
    // is, and traffic sampling goes on.
    {
      const auto link =
          std::dynamic_pointer_cast<platform::ServiceVPNPreferences>(environment.preferences)
              ->link();
      std::vector<State> states;
      auto watchStates =
          model->connectionState.subscribe([&](State state) { states.push_back(state); }, false);
      int samples = 0;
      int rated = 0;
      auto watchRates = model->trafficRates.subscribe(
          [&](const auto& rates) {
            ++samples;
            if (rates) ++rated;
          },
          false);
      // The tunnel's configuration, whose status tells when the service has answered again.
      std::vector<std::shared_ptr<platform::VPNManager>> managers;
      auto load = spawn(io.get_executor(), [&]() -> Async<void> {
        managers = co_await environment.preferences->loadAll();
      });
      ASSERT_TRUE(runUntil([&] { return load.done(); }, 10s));
      ASSERT_EQ(managers.size(), 1u);
      const auto configuration = managers.front()->connection();
      for (int drop = 0; drop < 20; ++drop) {
        link->reset();
        // Found again once the new connection has the tunnel's status from the service and the
        // client's status watcher has read it (the poll). A drop before that would make the
        // twenty drops one long outage to the watcher, which gives the tunnel up after 10 s.
        ASSERT_TRUE(runUntil(
            [&] {
              return link->connected() && configuration->status() == platform::vpnstatus::connected;
            },
            10s))
            << "drop " << drop;
        io.restart();
        io.poll();
      }
      // A sample asked for on a connection that went away waits out the link's reply limit, and
      // rates need two answered samples in a row. On a busy machine a reply can miss its 1.5 s
      // limit now and then, which costs that second's rates: the bound is for rates that never
      // come back.
      const int afterDrops = samples;
      const int ratedBefore = rated;
      ASSERT_TRUE(runUntil(
          [&] { return samples >= afterDrops + 2 && model->trafficRates.value().has_value(); },
          60s))
          << samples - afterDrops << " samples after the drops, " << rated - ratedBefore
          << " of them with rates; " << states.size() << " state changes, now "
          << static_cast<int>(model->connectionState.value());
      EXPECT_TRUE(states.empty()) << "left connected";
      EXPECT_EQ(model->connectionState.value(), State::connected);
      EXPECT_FALSE(model->connectionError.value());
    }

    // The server dies: the loss is this attempt's transient one, shown, then recovered.
    std::vector<std::string> errors;
    auto watch = model->connectionError.subscribe(
        [&](const auto& error) { errors.push_back(error.value_or("")); }, false);
    const auto killed = std::chrono::steady_clock::now();
    ::kill(std::stoi(fixture_["FIXTURE_SERVER_PID"]), SIGKILL);
    ASSERT_TRUE(runUntil([&] { return model->interruptedConnection.value(); }, 60s));
    auto reason = spawn(io.get_executor(), [tunnel]() -> Async<OVInterruption> {
      co_return co_await tunnel->interruptionReason();
    });
    runUntil([&] { return reason.done(); }, 10s);
    std::optional<OVInterruption> interruption;
    auto read =
        spawn(io.get_executor(), [&]() -> Async<void> { interruption = co_await reason.value(); });
    runUntil([&] { return read.done(); }, 5s);
    EXPECT_EQ(interruption, OVInterruption::transientTransport);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), "VPN 연결이 중단되었습니다. 연결 상태를 확인하고 다시 시도해주세요.");
    EXPECT_EQ(model->connectionState.value(), State::connecting);
    auto restarted = keyValues(
        testing::runShell(testing::shellQuote(TESK_OVPN_FIXTURE) + " restart --name " + name_));
    ASSERT_FALSE(restarted["FIXTURE_SERVER_PID"].empty());
    ASSERT_TRUE(runUntil(
        [&] {
          return model->connectionState.value() == State::connected ||
                 (!model->hasConnectionTask() && model->connectionState.value() == State::idle);
        },
        90s));
    ASSERT_EQ(model->connectionState.value(), State::connected)
        << model->connectionError.value().value_or("");
    const double killToReconnected = secondsSince(killed);
    EXPECT_FALSE(model->interruptedConnection.value());
    EXPECT_EQ(count("server-allocate"), 2);
    EXPECT_TRUE(ping("10.213.1.1", 99));

    // Disconnect, then logout.
    model->toggleConnection();
    ASSERT_TRUE(runUntil([&] { return model->connectionState.value() == State::idle; }, 15s));
    EXPECT_FALSE(model->connectionError.value());
    model->logout();
    ASSERT_TRUE(
        runUntil([&] { return !model->account.value() && !model->isLoggingOut.value(); }, 20s));
    EXPECT_FALSE(model->logoutError.value());
    EXPECT_EQ(count("device-logout"), 1);

    std::printf("[ timing   ] press to connected %.2f s, kill to reconnected %.2f s\n",
                pressToConnected, killToReconnected);
    watch.reset();
    model.reset();
    coordinator.reset();
    tunnel.reset();
    runUntil([] { return false; }, 1s);
  });
  app.join();

  // The service has put the namespace back as it was.
  EXPECT_EQ(networkState(), before);
}

}  // namespace
}  // namespace tesk
