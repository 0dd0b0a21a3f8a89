/*
 * Tests TunnelDNSProbe outcomes over UDP and TCP against a scripted DnsTestResponder bound to
 * loopback, and skips the tests unless run as root. Each test starts the responder on its own
 * thread. setMode changes, under a mutex, what the responder does for the next query. probe runs
 * one probe to completion on io_ and returns its outcome with the elapsed wall time from the
 * shared clock.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "TeskPacketTunnel/dns/TunnelDNSProbe.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/DnsTestResponder.hpp"
#include "Testing/MissingPrerequisite.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;

// Probes bound to the loopback device against the scripted responder on 127.0.0.1.
class TunnelDNSProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "binding a socket to a device needs root";
    // The port falls in 20000 to 39999 and depends on the pid; for example, pid 12345 gives 32345.
    port_ = static_cast<std::uint16_t>(20000 + ::getpid() % 20000);
    // Called on the responder's thread for every query, so mode_ is read under the same mutex
    // setMode takes.
    responder_.emplace("127.0.0.1", port_, [this] {
      std::lock_guard lock(modeMutex_);
      return mode_;
    });
    ASSERT_TRUE(responder_->listening());
    thread_ = std::thread([this] { responder_->run(); });
  }
  void TearDown() override {
    // A test may already have stopped and reset the responder, hence the checks.
    if (responder_) responder_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // The outcome and how long it took.
  std::pair<OVDNSOutcome, double> probe(bool tcp, double deadlineIn = 12,
                                        std::string resolver = "127.0.0.1") {
    auto& clock = SystemClock::shared();
    const double start = clock.now();
    // The deadline is absolute: start plus deadlineIn seconds.
    auto one = TunnelDNSProbe::make(clock, "lo", resolver, tcp, start + deadlineIn, port_);
    const auto outcome = testing::runAsync(io_, one->run());
    return {outcome, clock.now() - start};
  }

  asio::io_context io_;
  std::uint16_t port_ = 0;
  void setMode(std::string mode) {
    std::lock_guard lock(modeMutex_);
    mode_ = std::move(mode);
  }

  std::mutex modeMutex_;
  std::string mode_ = "answer";
  std::optional<testing::DnsTestResponder> responder_;
  std::thread thread_;
};

TEST_F(TunnelDNSProbeTest, JudgesRepliesOverUdpAndTcp) {
  struct Case {
    const char* mode;
    bool tcp;
    OVDNSOutcome outcome;
  };
  // A reply with the wrong id or a truncated reply counts as no response, while a reply split into
  // one-byte sends still counts as healthy.
  const Case cases[] = {
      {"answer", false, OVDNSOutcome::healthy},      {"answer", true, OVDNSOutcome::healthy},
      {"wrong-id", false, OVDNSOutcome::noResponse}, {"wrong-id", true, OVDNSOutcome::noResponse},
      {"split", true, OVDNSOutcome::healthy},        {"short", true, OVDNSOutcome::noResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.tcp ? " tcp" : " udp"));
    setMode(c.mode);
    EXPECT_EQ(probe(c.tcp).first, c.outcome);
  }
}

TEST_F(TunnelDNSProbeTest, TimesOutAsNoResponseOnlyAfterSendingAndNeverPastTheDeadline) {
  setMode("silent");
  auto [udp, udpTime] = probe(false);
  EXPECT_EQ(udp, OVDNSOutcome::noResponse);
  // A silent UDP resolver is judged only after about 2 s; TCP gives up sooner, at about 1.5 s,
  // well before the responder's 4 s hold ends.
  EXPECT_GE(udpTime, 1.9);
  auto [tcp, tcpTime] = probe(true);
  EXPECT_EQ(tcp, OVDNSOutcome::noResponse);
  EXPECT_GE(tcpTime, 1.4);
  EXPECT_LT(tcpTime, udpTime);
  // The deadline comes before the time-out: inconclusive, at the deadline.
  auto [late, lateTime] = probe(false, 0.5);
  EXPECT_EQ(late, OVDNSOutcome::inconclusive);
  EXPECT_GE(lateTime, 0.45);
  // The 0.5 s deadline ends the probe before the UDP time-out would, so the result is inconclusive
  // rather than no response.
  EXPECT_LT(lateTime, 1.9);
  // Nothing listens: a transport error is inconclusive.
  setMode("answer");
  responder_->stop();
  thread_.join();
  // The responder is stopped, joined and destroyed, so its sockets close and nothing is left
  // listening on the port.
  responder_.reset();
  EXPECT_EQ(probe(true).first, OVDNSOutcome::inconclusive);
}

TEST_F(TunnelDNSProbeTest, ACancelledCallerGetsInconclusive) {
  setMode("silent");
  auto& clock = SystemClock::shared();
  auto one = TunnelDNSProbe::make(clock, "lo", "127.0.0.1", false, clock.now() + 12, port_);
  auto task = spawn(io_.get_executor(), one->run());
  std::thread canceller([task] {
    std::this_thread::sleep_for(200ms);
    // The cancel comes from another thread 200 ms into a silent probe.
    task.cancel();
  });
  const double start = clock.now();
  const auto outcome = testing::runAsync(io_, task.value());
  canceller.join();
  EXPECT_EQ(outcome, OVDNSOutcome::inconclusive);
  // Ends well within a second, far below the 2 s UDP time-out, so the cancellation, not the
  // time-out, ended it.
  EXPECT_LT(clock.now() - start, 1.0);
}

}  // namespace
}  // namespace tesk
