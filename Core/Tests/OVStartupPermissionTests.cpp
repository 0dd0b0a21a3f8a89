// The start-up permission check: probe outcomes, the approval step and when a call does nothing.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "TeskCore/openvpn/OVStartupPermission.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk {
namespace {

using State = OVStartupPermission::State;

// Runs the permission on a drained io_context with a virtual clock and records each published
// state; the tests show the subscription does not report the current state, so `seen` starts
// empty.
struct Permission {
  asio::io_context io;
  VirtualClock clock;
  std::shared_ptr<OVStartupPermission> permission = std::make_shared<OVStartupPermission>();
  std::vector<State> seen;
  Subscription watch = permission->state.subscribe([this](State s) { seen.push_back(s); }, false);
  int probes = 0;
  int approvals = 0;

  // A probe answering `answer` (none: it fails) after `delay` seconds.
  OVStartupPermission::Probe probe(std::optional<bool> answer, double delay = 0) {
    // Each probe counts itself and, with a delay, stays suspended on the virtual clock until the
    // test advances it.
    return [this, answer, delay]() -> Async<bool> {
      ++probes;
      if (delay > 0) co_await clock.sleep(delay);
      if (!answer) throw std::runtime_error("probe failed");
      co_return *answer;
    };
  }
  OVStartupPermission::Approval approval(bool succeeds) {
    return [this, succeeds]() -> Async<void> {
      ++approvals;
      if (!succeeds) throw std::runtime_error("declined");
      co_return;
    };
  }

  void check(OVStartupPermission::Probe p, bool retry) {
    // The coroutine holds its own shared pointer so the permission outlives the spawned task;
    // draining runs everything not waiting on the clock.
    auto target = permission;
    spawn(io.get_executor(),
          [target, p, retry]() -> Async<void> { co_await target->check(p, retry); });
    testing::drain(io);
  }
  void approve(OVStartupPermission::Approval a) {
    auto target = permission;
    spawn(io.get_executor(), [target, a]() -> Async<void> { co_await target->approve(a); });
    testing::drain(io);
  }
  State state() const { return permission->state.value(); }
};

TEST(OVStartupPermission, AProbeDecidesBetweenReadyApprovalAndFailure) {
  struct Case {
    std::optional<bool> answer;
    State outcome;
  };
  // A probe answering true ends ready, false ends needsApproval and a throwing probe ends failed,
  // each after passing through checking.
  for (const Case c : {Case{true, State::ready}, Case{false, State::needsApproval},
                       Case{std::nullopt, State::failed}}) {
    Permission p;
    EXPECT_EQ(p.state(), State::idle);
    p.check(p.probe(c.answer), false);
    EXPECT_EQ(p.seen, (std::vector<State>{State::checking, c.outcome})) << c.outcome;
  }
}

TEST(OVStartupPermission, AFailedApprovalCanBeRepeatedUntilItSucceeds) {
  Permission p;
  p.check(p.probe(false), false);
  p.seen.clear();
  p.approve(p.approval(false));
  // A declined approval passes through checking and returns to needsApproval, so it can be asked
  // again.
  EXPECT_EQ(p.seen, (std::vector<State>{State::checking, State::needsApproval}));
  p.approve(p.approval(true));
  EXPECT_EQ(p.state(), State::ready);
  EXPECT_EQ(p.approvals, 2);

  // Once ready there is nothing to approve or check, even when asked to retry.
  p.approve(p.approval(true));
  p.check(p.probe(false), true);
  EXPECT_EQ(p.approvals, 2);
  EXPECT_EQ(p.probes, 1);
  EXPECT_EQ(p.state(), State::ready);
}

TEST(OVStartupPermission, OnlyARetryProbesAgainAfterAFailure) {
  Permission p;
  // Before any check the state is idle, and approve neither runs the approval nor publishes
  // anything.
  p.approve(p.approval(true));  // nothing to approve yet
  EXPECT_EQ(p.approvals, 0);
  EXPECT_TRUE(p.seen.empty());

  p.check(p.probe(std::nullopt), false);
  ASSERT_EQ(p.state(), State::failed);
  // Without retry a failed state stays failed and no probe runs; only a retrying check probes
  // again.
  p.check(p.probe(true), false);
  EXPECT_EQ(p.probes, 1);
  EXPECT_EQ(p.state(), State::failed);
  p.check(p.probe(true), true);
  EXPECT_EQ(p.probes, 2);
  EXPECT_EQ(p.state(), State::ready);
}

TEST(OVStartupPermission, CallsWhileAProbeRunsDoNothing) {
  Permission p;
  p.check(p.probe(false, 1), false);
  ASSERT_EQ(p.state(), State::checking);
  // While the first probe sleeps, a retrying check and an approval both return without running.
  p.check(p.probe(true), true);
  p.approve(p.approval(true));
  p.clock.advance(1);
  testing::drain(p.io);
  EXPECT_EQ(p.probes, 1);
  EXPECT_EQ(p.approvals, 0);
  // The state comes from the first probe alone, which answered false.
  EXPECT_EQ(p.state(), State::needsApproval);
}

}  // namespace
}  // namespace tesk
