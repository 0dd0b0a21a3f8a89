// Stop codes and their reading, failover order, retry permission and the recovery budget.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TeskCore/openvpn/OVFailoverPolicy.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVRecoveryBudget.hpp"
#include "TeskCore/openvpn/OVRecoveryInterfacePolicy.hpp"
#include "TeskCore/openvpn/OVRecoveryPolicy.hpp"

namespace tesk {
namespace {

// The attempt identifier every stop code carries by default; `reason` and `transientProviderCode`
// compare an error's tag against it.
constexpr const char* kAttempt = "6B29FC40-CA47-1067-B31D-00DD010662DA";
// Only its difference from kAttempt matters: an error tagged with it belongs to another attempt
// and must not match.
constexpr const char* kOtherAttempt = "00000000-0000-4000-8000-000000000000";

// Builds an error in the provider's domain with a code, an attempt tag and an optional underlying
// error, the shape both policies search for.
PlatformError stopCode(std::int64_t code, std::string attempt = kAttempt,
                       std::optional<PlatformError> under = {}) {
  return PlatformError("TeskVPN.OVProvider", code, std::move(attempt), std::move(under));
}

// Wraps `inner` in `levels` errors of other domains.
PlatformError wrapped(PlatformError inner, int levels) {
  // Each level puts the error beneath a new untagged error of another domain with codes 50, 51 and
  // so on, so `wrapped(x, 3)` leaves x as the fourth error of the chain.
  for (int i = 0; i < levels; ++i)
    inner = PlatformError("NEVPNConnectionErrorDomain", 50 + i, {}, inner);
  return inner;
}

// Rows read as (cleanup failed, path changed, native code, sleep) giving the stop code: cleanup
// failure gives 200; a path change gives 3001 unless the native code is 7 or 2-like codes outside
// 4, 5, 8, 9; sleep turns only 4 and 5 into 3002; any other native n gives 1000 + n, and no native
// code without a path change gives 0.
TEST(OVRecoveryPolicy, TerminationCodeTable) {
  struct Row {
    bool cleanupFailed, pathChanged;
    std::optional<std::int64_t> native;
    bool sleep;
    std::int64_t code;
  };
  const Row rows[] = {
      {true, true, 5, false, 200},  // cleanup failure wins over everything
      {false, true, {}, false, 3001},
      {false, false, {}, false, 0},
      {false, false, 5, true, 3002},
      {false, false, 4, true, 3002},
      {false, false, 8, true, 1008},
      {false, true, 8, true, 3001},
      {false, true, 9, false, 3001},
      {false, false, 4, false, 1004},
      // Only codes 4, 5, 8 and 9 give way to a path change: 7 keeps its own code.
      {false, true, 7, false, 1007},
      {false, true, 7, true, 1007},
      {false, false, 2, false, 1002},
  };
  for (const auto& r : rows) {
    // The streamed inputs, with -1 for an absent native code, identify which row failed.
    EXPECT_EQ(OVRecoveryPolicy::terminationCode(r.cleanupFailed, r.pathChanged, r.native, r.sleep),
              r.code)
        << r.cleanupFailed << r.pathChanged << r.native.value_or(-1) << r.sleep;
  }
}

TEST(OVRecoveryPolicy, ReasonByStopCode) {
  // Only 3001, 3002 and the transient codes 1004, 1005, 1008, 1009 and 4001 map to a specific
  // interruption; every other code here, 0 and the unknown 9999 included, reads as blocked.
  const std::pair<std::int64_t, OVInterruption> table[] = {
      {0, OVInterruption::blocked},
      {200, OVInterruption::blocked},
      {100, OVInterruption::blocked},
      {111, OVInterruption::blocked},
      {3001, OVInterruption::networkChanged},
      {3002, OVInterruption::sleepTransportLoss},
      {1004, OVInterruption::transientTransport},
      {1005, OVInterruption::transientTransport},
      {1008, OVInterruption::transientTransport},
      {1009, OVInterruption::transientTransport},
      {4001, OVInterruption::transientTransport},
      {1001, OVInterruption::blocked},
      {1006, OVInterruption::blocked},
      {1007, OVInterruption::blocked},
      {9999, OVInterruption::blocked},
  };
  for (const auto& [code, expected] : table) {
    EXPECT_EQ(OVRecoveryPolicy::reason(stopCode(code), kAttempt), expected) << code;
  }
}

TEST(OVRecoveryPolicy, ReasonWalksAtMostFourErrorsForTheSameAttempt) {
  // With no error at all there is nothing to classify, so the answer is blocked.
  EXPECT_EQ(OVRecoveryPolicy::reason(std::nullopt, kAttempt), OVInterruption::blocked);
  EXPECT_EQ(OVRecoveryPolicy::reason(wrapped(stopCode(3001), 1), kAttempt),
            OVInterruption::networkChanged);
  EXPECT_EQ(OVRecoveryPolicy::reason(wrapped(stopCode(3001), 3), kAttempt),
            OVInterruption::networkChanged);
  // Four wrapping levels push the stop code to fifth place in the chain, one past the errors
  // examined.
  EXPECT_EQ(OVRecoveryPolicy::reason(wrapped(stopCode(3001), 4), kAttempt),
            OVInterruption::blocked);  // the fifth error of the chain is not looked at
  // The stop code is reachable, but its tag names a different attempt, so it is passed over.
  EXPECT_EQ(OVRecoveryPolicy::reason(wrapped(stopCode(3001, kOtherAttempt), 1), kAttempt),
            OVInterruption::blocked);
  // An error of the domain without the attempt does not match; the walk goes on below it.
  const PlatformError untagged("TeskVPN.OVProvider", 1007, std::nullopt, stopCode(1004));
  EXPECT_EQ(OVRecoveryPolicy::reason(untagged, kAttempt), OVInterruption::transientTransport);
  // A matching code decides even when it is not classified: the first match wins.
  EXPECT_EQ(OVRecoveryPolicy::reason(stopCode(1007, kAttempt, stopCode(1004)), kAttempt),
            OVInterruption::blocked);
  // A plain failure of the tunnel service is not a stop code.
  EXPECT_EQ(OVRecoveryPolicy::reason(PlatformError("TeskVPNMacPacketTunnel.OVFailure", 3, kAttempt),
                                     kAttempt),
            OVInterruption::blocked);
}

// Unlike `reason`, where the first tagged match decides, this search passes over 1008 and returns
// the 1004 beneath it; 1008 alone gives no code even though `reason` treats 1008 as
// transientTransport.
TEST(OVFailoverPolicy, TransientProviderCodeLooksPastOtherCodes) {
  EXPECT_EQ(
      OVFailoverPolicy::transientProviderCode(stopCode(1008, kAttempt, stopCode(1004)), kAttempt),
      1004);
  EXPECT_EQ(OVFailoverPolicy::transientProviderCode(stopCode(1008), kAttempt), std::nullopt);
  // Two wrapping levels keep the stop code third in the chain, within reach.
  EXPECT_EQ(OVFailoverPolicy::transientProviderCode(wrapped(stopCode(1005), 2), kAttempt), 1005);
  EXPECT_EQ(OVFailoverPolicy::transientProviderCode(stopCode(1005, kOtherAttempt), kAttempt),
            std::nullopt);
  EXPECT_EQ(OVFailoverPolicy::transientProviderCode(std::nullopt, kAttempt), std::nullopt);
}

// The current server goes first, the rest keep their list order, duplicates are dropped, an
// unknown current server gives an empty list, and the result holds at most 100 ids.
TEST(OVFailoverPolicy, Candidates) {
  auto servers = [](std::vector<std::string> ids) {
    std::vector<MemberServer> list;
    for (auto& id : ids) list.push_back(MemberServer{id, "n", "c", "e", {}, {}});
    return list;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(OVFailoverPolicy::candidates("b", servers({"a", "b", "c"})), (Ids{"b", "a", "c"}));
  // An unknown current id yields nothing at all, not the other servers.
  EXPECT_EQ(OVFailoverPolicy::candidates("x", servers({"a", "b"})), Ids{});
  EXPECT_EQ(OVFailoverPolicy::candidates("a", servers({"a", "b", "b", "a"})), (Ids{"a", "b"}));
  Ids many;
  for (int i = 0; i < 150; ++i) many.push_back("s" + std::to_string(i));
  // With 150 servers and s149 current, the list is s149 followed by s0 to s98: one plus 99 others
  // makes the 100 allowed, so s98 comes last.
  const auto picked = OVFailoverPolicy::candidates("s149", servers(many));
  ASSERT_EQ(picked.size(), 100u);
  EXPECT_EQ(picked.front(), "s149");
  EXPECT_EQ(picked.back(), "s98");
}

TEST(OVFailoverPolicy, OnlyTransientTransportPermitsRetry) {
  // Only an OVFailure of the transientTransport kind allows a retry; other kinds, foreign
  // exceptions and an empty pointer do not.
  EXPECT_TRUE(
      OVFailoverPolicy::permitsRetry(std::make_exception_ptr(OVFailure::transientTransport(1004))));
  EXPECT_FALSE(OVFailoverPolicy::permitsRetry(
      std::make_exception_ptr(OVFailure(OVFailure::Kind::connectionAttemptTimedOut))));
  EXPECT_FALSE(OVFailoverPolicy::permitsRetry(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_FALSE(OVFailoverPolicy::permitsRetry(nullptr));
}

// `consume(t)` succeeds and records t only while fewer than two recorded events lie less than 300
// s before t; an event exactly 300 s old no longer counts.
TEST(OVRecoveryBudget, TwoRecoveriesInAnyFiveMinutes) {
  OVRecoveryBudget budget;
  EXPECT_TRUE(budget.consume(0));
  EXPECT_TRUE(budget.consume(10));
  // At 20 both events at 0 and 10 are inside the window, so the third is refused, and at 299.9 the
  // event at 0 is still 0.1 s short of leaving it.
  EXPECT_FALSE(budget.consume(20));
  EXPECT_FALSE(budget.consume(299.9));
  EXPECT_TRUE(budget.consume(300));  // the event at 0 is 300 s old
  EXPECT_FALSE(budget.consume(50));  // earlier than the last call: nothing changes
  // The refused call at 50 leaves `last` at 300.
  EXPECT_EQ(budget.last, 300);
  // Negative, NaN and infinite times are refused and leave the record untouched.
  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(budget.consume(bad));
  }
  // The event at 0 was dropped when 300 was accepted, and no refused call added anything.
  EXPECT_EQ(budget.events, (std::vector<double>{10, 300}));
  // Clearing empties the record, so a time earlier than the previous `last` is accepted again.
  budget.clear();
  EXPECT_TRUE(budget.consume(1));
}

TEST(OVRecoveryInterfacePolicy, SameNonEmptyInterfacesWhileAvailable) {
  using I = OVNetworkChangePolicy::Interface;
  const OVNetworkChangePolicy::Interfaces wifi{I::wifi};
  // Allowed only while the network is available and the current interfaces equal a non-empty
  // previous set; a superset, an empty set or no previous set is refused.
  EXPECT_TRUE(OVRecoveryInterfacePolicy::allows(wifi, true, wifi));
  EXPECT_FALSE(OVRecoveryInterfacePolicy::allows(wifi, true, {I::wifi, I::wired}));
  EXPECT_FALSE(OVRecoveryInterfacePolicy::allows(wifi, false, wifi));
  EXPECT_FALSE(OVRecoveryInterfacePolicy::allows(OVNetworkChangePolicy::Interfaces{}, true, {}));
  EXPECT_FALSE(OVRecoveryInterfacePolicy::allows(std::nullopt, true, wifi));
}

}  // namespace
}  // namespace tesk
