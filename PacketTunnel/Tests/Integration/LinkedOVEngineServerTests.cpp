// The engine driver and the tunnel runtime against Debian's OpenVPN 2.6 server in network
// namespaces: plan, traffic over the socket pair, stop, and the native failure codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "TeskCore/openvpn/OVTunnelRuntime.hpp"
#include "TeskPacketTunnel/LinkedOVEngine.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/FakeOVTunnelSystem.hpp"
#include "Testing/IcmpProbe.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/ServerFixture.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using ovpn::testing::ServerFixture;
using State = OVTunnelRuntime::State;
using Stage = OVTunnelRuntime::FailureStage;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Moves the calling thread into a named network namespace for the scope's life. Threads started
// meanwhile stay there: that is how the driver's engine thread reaches the server.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& name) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~NetnsScope() {
    if (entered_) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
    }
    if (home_ >= 0) ::close(home_);
  }
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

// A driver and a runtime against a server, made for each test with its own tunnel system.
class DriverHarness : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!runtime) return;
    auto stop = spawn(io.get_executor(), [runtime = runtime]() -> Async<void> {
      co_await runtime->finishSystemStop();
    });
    EXPECT_TRUE(runUntil([&] { return stop.done(); }));
  }

  // The driver's engine thread starts in the server's client namespace and stays there.
  void makeDriver(const ServerFixture& server) {
    NetnsScope netns(server.env("FIXTURE_CLIENT_NETNS"));
    ASSERT_TRUE(netns.entered());
    driver = std::make_shared<LinkedOVEngine>();
    runtime = OVTunnelRuntime::make(io.get_executor(), driver, system);
  }

  static OVMaterial materialFor(const ServerFixture& server) {
    return OVMaterial{"fixture", server.profile(), server.env("FIXTURE_SESSION_NAME"),
                      server.env("FIXTURE_TICKET"), OVMonotonicClock::now() + 60};
  }

  TaskHandle<void> start(OVMaterial m) {
    return spawn(io.get_executor(), [runtime = runtime, m = std::move(m)]() -> Async<void> {
      co_await runtime->start(m);
    });
  }

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (io.run_one_for(2ms) == 0 && io.stopped()) io.restart();
    }
    return true;
  }

  // Checks a start that ended with one of the engine's failure `codes` before any plan was written.
  void expectEngineFailure(const TaskHandle<void>& started,
                           const std::vector<std::int64_t>& codes) {
    std::optional<OVFailure> failure;
    try {
      if (started.error()) std::rethrow_exception(started.error());
    } catch (const OVFailure& f) {
      failure = f;
    } catch (...) {
    }
    EXPECT_EQ(failure, OVFailure(OVFailure::Kind::unavailable));
    ASSERT_TRUE(runtime->nativeFailureCode().has_value());
    const auto code = *runtime->nativeFailureCode();
    EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
    EXPECT_EQ(runtime->failureStage(), Stage::engineSession);
    EXPECT_EQ(runtime->state(), State::failed);
    EXPECT_TRUE(system->plans.empty());
    EXPECT_EQ(driver->progressFlags() & 0x70u, 0u);
  }

  asio::io_context io;
  std::shared_ptr<testing::FakeOVTunnelSystem> system =
      std::make_shared<testing::FakeOVTunnelSystem>();
  std::shared_ptr<LinkedOVEngine> driver;
  std::shared_ptr<OVTunnelRuntime> runtime;
};

// One server for the whole suite.
class DriverAgainstServer : public DriverHarness {
 protected:
  static void SetUpTestSuite() {
    if (auto why = ServerFixture::unavailableReason()) {
      skipReason_ = *why;
      return;
    }
    std::string error;
    server_ = ServerFixture::up({}, error).release();
    if (!server_) setUpError_ = error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!skipReason_.empty()) TESK_PREREQUISITE_MISSING() << skipReason_;
    ASSERT_NE(server_, nullptr) << setUpError_;
    ASSERT_NO_FATAL_FAILURE(makeDriver(*server_));
  }

  OVMaterial material() const { return materialFor(*server_); }

  static inline ServerFixture* server_ = nullptr;
  static inline std::string skipReason_;
  static inline std::string setUpError_;
};

// Waits for an echo reply to `request` on the system's side of the flow.
bool echoed(testing::SocketPairOVPacketFlow& flow, const std::vector<std::uint8_t>& request) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto packet = flow.receive(500ms);
    if (!packet || packet->size() != request.size() || (*packet)[9] != 1) continue;
    const bool reply = (*packet)[20] == 0;
    const bool sameEcho = std::equal(request.begin() + 24, request.end(), packet->begin() + 24);
    const bool swapped =
        std::equal(request.begin() + 12, request.begin() + 16, packet->begin() + 16);
    if (reply && sameEcho && swapped) return true;
  }
  return false;
}

TEST_F(DriverAgainstServer, ConnectsCarriesPingsAndStopsPromptly) {
  auto started = start(material());
  ASSERT_TRUE(runUntil([&] { return started.done(); }));
  ASSERT_EQ(started.error(), nullptr) << "stage " << runtime->failureStage() << " native "
                                      << runtime->nativeFailureCode().value_or(0);
  EXPECT_EQ(runtime->state(), State::connected);

  // The plan the server pushed reached the runtime and the tunnel system.
  ASSERT_EQ(system->plans.size(), 1u);
  const OVTunnelPlan& plan = system->plans[0];
  EXPECT_EQ(plan.remoteAddress, server_->env("FIXTURE_HOST"));
  EXPECT_EQ(plan.addresses, (std::vector<OVTunnelAddress>{{"10.213.0.2", 24}}));
  EXPECT_EQ(plan.includedRoutes, (std::vector<OVTunnelAddress>{{"10.213.1.0", 24}}));
  EXPECT_TRUE(plan.excludedRoutes.empty());
  EXPECT_EQ(plan.dnsServers, (std::vector<std::string>{"10.213.0.1"}));
  EXPECT_EQ(plan.mtu, 1500);

  // ICMP crosses the socket pair, the engine and the server, to the server and behind its route.
  std::uint16_t seq = 1;
  for (const char* target : {"10.213.0.1", "10.213.1.1"}) {
    const auto request = ovpn::testing::icmpEchoRequest("10.213.0.2", target, 0x5eed, seq++);
    system->flow->inject(request);
    EXPECT_TRUE(echoed(*system->flow, request)) << target;
  }
  // The bridge was served on the engine's loop: its thread read the flow and wrote to it, so
  // the packets changed no thread between the flow and the engine.
  EXPECT_NE(system->flow->readingThread(), std::thread::id());
  EXPECT_EQ(system->flow->readingThread(), system->flow->writingThread());
  EXPECT_NE(system->flow->readingThread(), std::this_thread::get_id());

  const auto stopAt = std::chrono::steady_clock::now();
  auto stop = spawn(io.get_executor(),
                    [runtime = runtime]() -> Async<void> { co_await runtime->finishSystemStop(); });
  ASSERT_TRUE(runUntil([&] { return stop.done(); }));
  const auto took = std::chrono::steady_clock::now() - stopAt;
  std::cout << "stop to cleaned-up runtime: "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
  // A stop takes tens of milliseconds; the bound only catches a stop that waits on a time-out
  // (the engine's own are seconds long), not a slow machine under load.
  EXPECT_LT(took, 2s);
  EXPECT_EQ(stop.error(), nullptr);
  EXPECT_EQ(runtime->state(), State::idle);
  EXPECT_EQ(runtime->failureStage(), Stage::engineCancelled);
  EXPECT_EQ(system->closeCalls, 1);
  EXPECT_EQ(driver->progressFlags(), 0x7fu);
  EXPECT_EQ(driver->errorFlags() & ~(1u << 18), 0u);  // nothing but stray replays, if any
}

struct FailureCase {
  const char* name;
  std::function<void(OVMaterial&)> change;
  std::vector<std::int64_t> codes;  // any of these
  std::uint32_t errorFlag;          // expected bit of the error mask, 0 for none
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class DriverFailureAgainstServer : public DriverAgainstServer,
                                   public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DriverFailureAgainstServer, EndsWithTheNativeCode) {
  const auto& c = GetParam();
  OVMaterial m = material();
  c.change(m);
  auto started = start(m);
  ASSERT_TRUE(runUntil([&] { return started.done(); }));
  ASSERT_NO_FATAL_FAILURE(expectEngineFailure(started, c.codes));
  if (c.errorFlag != 0) {
    EXPECT_NE(driver->errorFlags() & c.errorFlag, 0u) << std::hex << driver->errorFlags();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Native, DriverFailureAgainstServer,
    ::testing::Values(FailureCase{"WrongTicket",
                                  [](OVMaterial& m) {
                                    m.ticket =
                                        std::string(43, 'A');  // well-formed but never issued
                                    m.sessionName = ovpn::testing::sessionNameFor(m.ticket);
                                  },
                                  {2},
                                  0},
                      FailureCase{"WrongServerName",
                                  [](OVMaterial& m) {
                                    m.profile =
                                        replaced(m.profile, "verify-x509-name fixture.test name",
                                                 "verify-x509-name other.test name");
                                  },
                                  {3},
                                  1u << 8},  // CERT_VERIFY_FAIL
                      FailureCase{"UnreachableServer",
                                  [](OVMaterial& m) {
                                    // Nothing listens on that port of the server's address.
                                    m.profile = replaced(m.profile, "remote 198.18.0.1 1194\n",
                                                         "remote 198.18.0.1 1195\n");
                                  },
                                  {4, 5},
                                  1u << 3}),  // TCP_CONNECT_ERROR
    [](const auto& info) { return std::string(info.param.name); });

struct PushedCase {
  const char* name;
  const char* pushed;  // one more option the server pushes
  bool refused;        // the tunnel setup fails (code 6); otherwise it connects with the usual plan
  friend void PrintTo(const PushedCase& c, std::ostream* os) { *os << c.name; }
};

// A server of its own for each case, pushing the case's option besides its usual ones.
class PushedOptionAgainstServer : public DriverHarness,
                                  public ::testing::WithParamInterface<PushedCase> {
 protected:
  void SetUp() override {
    if (auto why = ServerFixture::unavailableReason()) TESK_PREREQUISITE_MISSING() << *why;
    std::string error;
    server = ServerFixture::up({"--push", GetParam().pushed}, error);
    ASSERT_NE(server, nullptr) << error;
    ASSERT_NO_FATAL_FAILURE(makeDriver(*server));
  }
  void TearDown() override {
    DriverHarness::TearDown();
    runtime.reset();
    driver.reset();
    server.reset();
  }

  std::unique_ptr<ServerFixture> server;
};

TEST_P(PushedOptionAgainstServer, IsRefusedWithCode6OrConnects) {
  const auto& c = GetParam();
  auto started = start(materialFor(*server));
  ASSERT_TRUE(runUntil([&] { return started.done(); }));
  if (c.refused) {
    ASSERT_NO_FATAL_FAILURE(expectEngineFailure(started, {6}));
    // The options came (ASSIGN_IP): the failure is the tunnel setup's.
    EXPECT_NE(driver->progressFlags() & 0x08u, 0u) << std::hex << driver->progressFlags();
    constexpr std::uint32_t tunSetupFailed = 1u << 15;
    EXPECT_EQ(driver->errorFlags() & ~(1u << 18), tunSetupFailed)
        << std::hex << driver->errorFlags();
    return;
  }
  ASSERT_EQ(started.error(), nullptr) << "stage " << runtime->failureStage() << " native "
                                      << runtime->nativeFailureCode().value_or(0);
  EXPECT_EQ(runtime->state(), State::connected);
  ASSERT_EQ(system->plans.size(), 1u);
  const OVTunnelPlan& plan = system->plans[0];
  EXPECT_EQ(plan.addresses, (std::vector<OVTunnelAddress>{{"10.213.0.2", 24}}));
  EXPECT_EQ(plan.includedRoutes, (std::vector<OVTunnelAddress>{{"10.213.1.0", 24}}));
  EXPECT_EQ(plan.dnsServers, (std::vector<std::string>{"10.213.0.1"}));
}

INSTANTIATE_TEST_SUITE_P(
    Native, PushedOptionAgainstServer,
    ::testing::Values(PushedCase{"SearchDomain", "dhcp-option DOMAIN corp.test", true},
                      PushedCase{"WinsServer", "dhcp-option WINS 10.213.0.9", true},
                      PushedCase{"HttpProxy", "dhcp-option PROXY_HTTP 10.213.0.9 8080", true},
                      PushedCase{"HttpProxyWithoutPort", "dhcp-option PROXY_HTTP 10.213.0.9", true},
                      PushedCase{"WinsServerNotIpv4", "dhcp-option WINS wins.test", true},
                      PushedCase{"HttpsProxy", "dhcp-option PROXY_HTTPS 10.213.0.9 8443", true},
                      PushedCase{"ProxyAutoConfigUrl",
                                 "dhcp-option PROXY_AUTO_CONFIG_URL http://10.213.0.9/p.pac", true},
                      PushedCase{"ProxyBypass", "dhcp-option PROXY_BYPASS intranet.test", true},
                      // Accepted, and nothing comes of them.
                      PushedCase{"BlockIpv6", "block-ipv6", false},
                      PushedCase{"BlockOutsideDns", "block-outside-dns", false},
                      PushedCase{"RouteMetric", "route-metric 50", false},
                      // Written for Windows clients; nothing here uses it.
                      PushedCase{"DisableNbt", "dhcp-option DISABLE-NBT", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tesk
