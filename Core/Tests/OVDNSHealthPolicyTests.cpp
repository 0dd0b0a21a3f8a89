// DNS health: the due-check and failure-count timeline, merging probes, and the probe's bytes.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TeskCore/openvpn/OVDNSHealthPolicy.hpp"
#include "TeskCore/openvpn/OVDNSOutcome.hpp"
#include "TeskCore/openvpn/OVDNSWire.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk {
namespace {

using testing::drain;
using testing::runAsync;

// The service's loop as the policy sees it: the test moves the virtual clock between passes;
// each due check's outcome is recorded `delay` seconds after it began.
struct Timeline {
  // Starts at 5000, so log labels, written as seconds past 5000, read as offsets from the policy's
  // creation.
  VirtualClock clock{5000};
  // Created at the clock's start, which begins the 20 s settling period.
  OVDNSHealthPolicy policy{clock.now()};
  std::vector<std::string> log;

  bool pass(OVDNSOutcome outcome, double delay = 1, bool available = true) {
    const double at = clock.now();
    // begin returns false when no check is due or when no physical path is available; the skip is
    // logged with its offset.
    if (!policy.begin(at, available)) {
      log.push_back("skip@" + std::to_string(int(at - 5000)));
      return false;
    }
    // The outcome comes `delay` later; the loop's next pass is timed from the check's start.
    const bool stop = policy.record(outcome, at + delay);
    log.push_back("check@" + std::to_string(int(at - 5000)) + (stop ? "=stop" : ""));
    return stop;
  }
};

TEST(OVDNSHealthPolicy, FirstCheckWaitsTwentySecondsThenEveryFifteen) {
  VirtualClock clock{100};
  OVDNSHealthPolicy policy(clock.now());
  // Created at 100, the first check is due at 120. After the check at 120 the next is due at 135,
  // so 134 is early.
  clock.advance(19.9);
  EXPECT_FALSE(policy.begin(clock.now(), true));
  clock.advanceTo(120);
  EXPECT_TRUE(policy.begin(clock.now(), true));
  // record returns true only when checks should stop; a healthy outcome does not.
  EXPECT_FALSE(policy.record(OVDNSOutcome::healthy, clock.now() + 0.5));
  clock.advance(14);
  EXPECT_FALSE(policy.begin(clock.now(), true));
  clock.advance(1);
  EXPECT_TRUE(policy.begin(clock.now(), true));
  // Time that runs backwards or is not a number changes nothing.
  EXPECT_FALSE(policy.begin(clock.now() - 1, true));
  EXPECT_FALSE(policy.begin(std::numeric_limits<double>::quiet_NaN(), true));
  // `checked` keeps the start of the last accepted check; the refused calls left it at 135.
  EXPECT_EQ(policy.checked, 135);
}

TEST(OVDNSHealthPolicy, ThirdConsecutiveNoResponseStopsAndTCPConfirmsAfterTwo) {
  Timeline t;
  // The check at offset 15 falls inside the 20 s settling period, so the first counted failure is
  // at 30.
  t.clock.advance(15);
  EXPECT_FALSE(t.pass(OVDNSOutcome::noResponse));  // at 15: not yet due (settle 20 s)
  t.clock.advance(15);
  EXPECT_FALSE(t.pass(OVDNSOutcome::noResponse));  // 30
  // One failure so far. needsTCPConfirmation turns on at two consecutive no-responses, and the
  // third stops the checks.
  EXPECT_FALSE(t.policy.needsTCPConfirmation());
  t.clock.advance(15);
  EXPECT_FALSE(t.pass(OVDNSOutcome::noResponse));  // 45
  EXPECT_TRUE(t.policy.needsTCPConfirmation());
  t.clock.advance(15);
  EXPECT_TRUE(t.pass(OVDNSOutcome::noResponse));  // 60
  EXPECT_EQ(t.log, (std::vector<std::string>{"skip@15", "check@30", "check@45", "check@60=stop"}));
}

TEST(OVDNSHealthPolicy, HealthyOrInconclusiveResetTheCount) {
  Timeline t;
  // Healthy resets the count and keeps the 15 s cadence, so 65 is checked. Inconclusive also
  // restarts settling from 80, so nothing is due before 100: 95 is skipped and 110 checked.
  t.clock.advance(20);
  EXPECT_FALSE(t.pass(OVDNSOutcome::noResponse));  // 20: failures 1
  t.clock.advance(15);
  EXPECT_FALSE(t.pass(OVDNSOutcome::noResponse));  // 35: failures 2
  t.clock.advance(15);
  EXPECT_FALSE(t.pass(OVDNSOutcome::healthy));  // 50: failures 0
  EXPECT_EQ(t.policy.failures, 0);
  t.clock.advance(15);
  EXPECT_FALSE(t.pass(OVDNSOutcome::noResponse));  // 65
  t.clock.advance(15);
  EXPECT_FALSE(t.pass(OVDNSOutcome::inconclusive));  // 80: failures 0, period restarts
  EXPECT_EQ(t.policy.failures, 0);
  t.clock.advance(15);
  EXPECT_FALSE(t.pass(OVDNSOutcome::noResponse));  // 95: within 20 s of the restart
  t.clock.advance(15);
  EXPECT_FALSE(t.pass(OVDNSOutcome::noResponse));  // 110
  EXPECT_EQ(t.log, (std::vector<std::string>{"check@20", "check@35", "check@50", "check@65",
                                             "check@80", "skip@95", "check@110"}));
}

TEST(OVDNSHealthPolicy, LateOutcomesAndLongGapsForgetFailures) {
  Timeline t;
  t.clock.advance(20);
  EXPECT_FALSE(t.pass(OVDNSOutcome::noResponse));
  EXPECT_EQ(t.policy.failures, 1);
  // A gap of 43 s since the last check (a sleep): failures forgotten, period restarted.
  t.clock.advance(43);
  // After the check at 20, this begin at 63 comes 43 s later. Settling restarts from 63, so 82 is
  // refused and 83 is accepted.
  EXPECT_FALSE(t.policy.begin(t.clock.now(), true));
  EXPECT_EQ(t.policy.failures, 0);
  t.clock.advance(19);
  EXPECT_FALSE(t.policy.begin(t.clock.now(), true));
  t.clock.advance(1);
  EXPECT_TRUE(t.policy.begin(t.clock.now(), true));
  // An outcome 12.5 s after its check began counts for nothing, whatever it says.
  EXPECT_FALSE(t.policy.record(OVDNSOutcome::noResponse, t.clock.now() + 12.5));
  EXPECT_EQ(t.policy.failures, 0);
  // A late outcome moves `started` to its own arrival time.
  EXPECT_EQ(t.policy.started, t.clock.now() + 12.5);
  // Exactly at the deadline still counts.
  OVDNSHealthPolicy p(0);
  ASSERT_TRUE(p.begin(20, true));
  // Begun at 20, an outcome at 32 is exactly 12 s later.
  EXPECT_FALSE(p.record(OVDNSOutcome::noResponse, 32));
  EXPECT_EQ(p.failures, 1);
  // No physical path: failures forgotten and the period restarts.
  EXPECT_FALSE(p.begin(40, false));
  EXPECT_EQ(p.failures, 0);
  EXPECT_FALSE(p.begin(59, true));
  EXPECT_TRUE(p.begin(60, true));
}

TEST(OVDNSOutcome, ProbesUdpThenTcpInOrderAndMergesVerdicts) {
  struct Case {
    std::map<std::pair<std::string, bool>, OVDNSOutcome> answers;
    bool confirmTCP;
    std::vector<std::string> expectedProbes;
    OVDNSOutcome expected;
  };
  using O = OVDNSOutcome;
  // checkResolvers probes each resolver over UDP in list order, then, with confirmTCP, over TCP,
  // and stops at the first healthy answer. Without a healthy answer, any inconclusive outweighs
  // noResponse. An empty resolver list returns inconclusive without probing.
  const std::vector<Case> cases = {
      {{{{"A", false}, O::noResponse},
        {{"B", false}, O::inconclusive},
        {{"A", true}, O::noResponse},
        {{"B", true}, O::noResponse}},
       true,
       {"udp:A", "udp:B", "tcp:A", "tcp:B"},
       O::inconclusive},
      {{{{"A", false}, O::noResponse},
        {{"B", false}, O::inconclusive},
        {{"A", true}, O::healthy},
        {{"B", true}, O::noResponse}},
       true,
       {"udp:A", "udp:B", "tcp:A"},
       O::healthy},
      {{{{"A", false}, O::noResponse}, {{"B", false}, O::noResponse}},
       false,
       {"udp:A", "udp:B"},
       O::noResponse},
      {{{{"A", false}, O::healthy}}, true, {"udp:A"}, O::healthy},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    std::vector<std::string> probes;
    const auto answers = c.answers;
    OVDNSProbe probe = [&probes, answers](std::string resolver, bool tcp) -> Async<OVDNSOutcome> {
      probes.push_back(std::string(tcp ? "tcp:" : "udp:") + resolver);
      // map::at throws for any resolver and transport pair the case leaves out.
      co_return answers.at({resolver, tcp});
    };
    const auto outcome = runAsync(io, checkResolvers({"A", "B"}, c.confirmTCP, probe));
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(probes, c.expectedProbes);
  }
  int calls = 0;
  OVDNSProbe counting = [&calls](std::string, bool) -> Async<OVDNSOutcome> {
    ++calls;
    co_return OVDNSOutcome::healthy;
  };
  EXPECT_EQ(runAsync(io, checkResolvers({}, true, counting)), OVDNSOutcome::inconclusive);
  EXPECT_EQ(calls, 0);
}

TEST(OVDNSOutcome, CancelledCheckIsInconclusiveWithoutFurtherProbes) {
  asio::io_context io;
  VirtualClock clock;
  std::vector<std::string> probes;
  OVDNSProbe probe = [&](std::string resolver, bool) -> Async<OVDNSOutcome> {
    probes.push_back(resolver);
    try {
      // The first probe parks here for 12 virtual seconds; the cancel below reaches it during this
      // sleep.
      co_await clock.sleep(12);
    } catch (const CancellationError&) {
    }
    co_return OVDNSOutcome::noResponse;
  };
  OVDNSOutcome outcome = OVDNSOutcome::healthy;
  auto task = spawn(io.get_executor(), [&]() -> Async<void> {
    std::vector<std::string> resolvers = {"A", "B"};  // named: g++ 12 and braced lists in co_await
    outcome = co_await checkResolvers(std::move(resolvers), false, probe);
  });
  // After draining, only probe A has started and it is waiting on the clock.
  drain(io);
  ASSERT_EQ(probes, std::vector<std::string>{"A"});
  task.cancel();
  drain(io);
  ASSERT_TRUE(task.done());
  // The probe itself returned noResponse after catching the cancellation, yet the check as a whole
  // reports inconclusive and never probes B.
  EXPECT_EQ(outcome, OVDNSOutcome::inconclusive);
  EXPECT_EQ(probes, std::vector<std::string>{"A"});
}

TEST(OVDNSWire, QueryGoldenBytes) {
  const std::vector<std::uint8_t> expected = {
      0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x65, 0x78,
      0x61, 0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(OVDNSWire::query(0x1234), expected);
  // The query is 29 bytes whatever the id, and bytes 0 and 1 carry the id big-endian, as the
  // 0xABCD checks show.
  EXPECT_EQ(OVDNSWire::query(0xFFFF).size(), 29u);
  EXPECT_EQ(OVDNSWire::query(0xABCD)[0], 0xAB);
  EXPECT_EQ(OVDNSWire::query(0xABCD)[1], 0xCD);
}

TEST(OVDNSWire, ReplyHeaderChecks) {
  std::vector<std::uint8_t> reply(12, 0);
  reply[0] = 0x12;
  reply[1] = 0x34;
  reply[2] = 0x81;
  // A 12-byte header with a matching id and 0x81 in byte 2 is accepted. A wrong id, 11 bytes, or
  // 0x01 in byte 2 is rejected.
  EXPECT_TRUE(OVDNSWire::validHeader(reply, 0x1234));
  EXPECT_FALSE(OVDNSWire::validHeader(reply, 0x1235));
  EXPECT_FALSE(OVDNSWire::validHeader(std::span(reply).first(11), 0x1234));
  auto query = reply;
  query[2] = 0x01;  // no response flag
  EXPECT_FALSE(OVDNSWire::validHeader(query, 0x1234));

  // Prepends a two-byte big-endian length to the 12-byte reply, the DNS-over-TCP framing. The
  // declared length varies while the body stays 12 bytes.
  const auto framed = [&](unsigned length) {
    std::vector<std::uint8_t> out = {std::uint8_t(length >> 8), std::uint8_t(length)};
    out.insert(out.end(), reply.begin(), reply.end());
    return out;
  };
  EXPECT_TRUE(OVDNSWire::validTCPHeader(framed(12), 0x1234));
  // Declared lengths from 12 through 4096 are accepted; 11 and 4097 are not.
  EXPECT_TRUE(OVDNSWire::validTCPHeader(framed(4096), 0x1234));
  EXPECT_FALSE(OVDNSWire::validTCPHeader(framed(11), 0x1234));
  EXPECT_FALSE(OVDNSWire::validTCPHeader(framed(4097), 0x1234));
  const auto full = framed(12);
  // 13 bytes is the prefix plus 11 header bytes, too short even though the declared length is
  // fine.
  EXPECT_FALSE(OVDNSWire::validTCPHeader(std::span(full).first(13), 0x1234));
}

}  // namespace
}  // namespace tesk
