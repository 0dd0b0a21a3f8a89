/*
 * Tests pin down two capacity policies. One is OVCapacityHTTPPolicy, which sorts an admission HTTP
 * reply by its status and its JSON body code. The other is OVCapacityAttemptPolicy, which picks
 * the server to try next. Tests drive the attempt policy by alternating next(now) and
 * recordFailure(error) calls. They check that it stays on the selected server until a
 * capacity-full failure unlocks the others, that it skips excluded ids, and that the sequence ends
 * after five ids, after thirty seconds, or on a second ordinary failure. Small factories wrap
 * OVFailure kinds as exception_ptr values, and a deterministic chooser stands in for random
 * choice.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/openvpn/OVAdmissionHTTPError.hpp"
#include "TeskCore/openvpn/OVCapacityAttemptPolicy.hpp"
#include "TeskCore/openvpn/OVCapacityHTTPPolicy.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {
namespace {

TEST(OVCapacityHTTPPolicyTest, Table) {
  // The canonical capacity-full body; the "503 full code" row shows the same code under 503 is not
  // full but retryable.
  const std::string full = R"({"code":"SERVER_CAPACITY_FULL"})";
  // A body of exactly `size` bytes carrying `code`, padded with blanks inside the object.
  const auto padded = [](const std::string& code, std::size_t size) {
    const std::string head = R"({"code":")" + code + R"(")";
    // For "AUTH_BUSY" the head `{"code":"AUTH_BUSY"` is 19 bytes, so size 4097 adds 4077 blanks
    // and the closing brace: 19 + 4077 + 1 = 4097. The size must exceed head.size(), or the
    // unsigned subtraction wraps.
    return head + std::string(size - head.size() - 1, ' ') + "}";
  };
  // Each row gives, for one status and body pair, the expected answer of both classifiers.
  struct Case {
    const char* name;
    std::int64_t status;
    std::string body;
    bool full, retryable;
  };
  // The rows draw these boundaries. Full needs status 409, the exact upper-case code as a JSON
  // string, and a body of at most 4096 bytes. Under 409 any other body of at most 4096 bytes is
  // retryable. Under 503 only an empty object, non-JSON or an unlisted code is retryable; the
  // three named unavailable codes and bodies over 4096 bytes are not. No other status is ever full
  // or retryable.
  const Case cases[] = {
      {"409 full", 409, full, true, false},
      {"409 full, extra keys", 409, R"({"code":"SERVER_CAPACITY_FULL","detail":"x"})", true, false},
      {"409 full at 4096 bytes", 409, padded("SERVER_CAPACITY_FULL", 4096), true, false},
      {"409 full at 4097 bytes", 409, padded("SERVER_CAPACITY_FULL", 4097), false, false},
      {"409 other code", 409, R"({"code":"CONFLICT"})", false, true},
      {"409 code in other case", 409, R"({"code":"server_capacity_full"})", false, true},
      {"409 not JSON", 409, "<html>full</html>", false, true},
      {"409 empty", 409, "", false, true},
      {"409 code not a string", 409, R"({"code":409})", false, true},
      {"409 invalid UTF-8", 409, "{\"code\":\"\xff\"}", false, true},
      {"503 empty object", 503, "{}", false, true},
      {"503 not JSON", 503, "busy", false, true},
      {"503 auth busy", 503, R"({"code":"AUTH_BUSY"})", false, false},
      {"503 action guard", 503, R"({"code":"ACTION_GUARD_UNAVAILABLE"})", false, false},
      {"503 capacity state", 503, R"({"code":"CAPACITY_STATE_UNAVAILABLE"})", false, false},
      {"503 other code", 503, R"({"code":"MAINTENANCE"})", false, true},
      {"503 auth busy over 4096 bytes", 503, padded("AUTH_BUSY", 4097), false, false},
      {"503 5000 bytes", 503, std::string(5000, ' '), false, false},
      {"503 full code", 503, full, false, true},
      {"400", 400, full, false, false},
      {"500", 500, "{}", false, false},
      {"429", 429, "", false, false},
  };
  for (const Case& c : cases) {
    // Tags any failing expectation with the row that produced it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OVCapacityHTTPPolicy::isFull(c.status, c.body), c.full);
    EXPECT_EQ(OVCapacityHTTPPolicy::isRetryableHTTP(c.status, c.body), c.retryable);
  }
}

// Each helper wraps one OVFailure kind in an exception_ptr, the form that recordFailure and
// isTransient take.
std::exception_ptr capacityFull() {
  return std::make_exception_ptr(OVFailure(OVFailure::Kind::serverCapacityFull));
}
std::exception_ptr timedOut() {
  return std::make_exception_ptr(OVFailure(OVFailure::Kind::connectionAttemptTimedOut));
}
std::exception_ptr invalidMaterial() {
  return std::make_exception_ptr(OVFailure(OVFailure::Kind::invalidMaterial));
}

// Picks the first remaining server, so sequences are deterministic.
std::optional<std::string> first(const std::vector<std::string>& remaining) {
  // An empty list gives nullopt, as randomChoice({}) does.
  if (remaining.empty()) return std::nullopt;
  return remaining.front();
}

TEST(OVCapacityAttemptPolicyTest, OrdinarySequenceStaysOnTheUsersServerUntilItIsFull) {
  // As these tests use them, the arguments are: the user's selected server, the listed servers,
  // the excluded ids, whether alternatives start unlocked (false means locked), the start time in
  // seconds, and the chooser.
  OVCapacityAttemptPolicy policy("a", {"a", "b", "c"}, {}, false, 100, first);
  EXPECT_EQ(policy.next(100), "a");
  EXPECT_EQ(policy.next(101), std::nullopt);  // locked to the user's server
  // A capacity-full failure returns true so the sequence goes on, unlocks the alternatives, and is
  // not counted as an ordinary failure.
  EXPECT_TRUE(policy.recordFailure(capacityFull()));
  EXPECT_TRUE(policy.alternativesUnlocked());
  EXPECT_EQ(policy.ordinaryFailures(), 0);
  // With "a" already tried, first() now sees b and c and takes b.
  EXPECT_EQ(policy.next(102), "b");
  EXPECT_EQ(policy.tried(), (std::set<std::string>{"a", "b"}));
}

TEST(OVCapacityAttemptPolicyTest, UnlistedSelectedServerIsNeverTried) {
  // The selected "a" is not listed, so the locked policy offers nothing however often it is asked.
  // Only a capacity-full failure opens b.
  OVCapacityAttemptPolicy policy("a", {"b", "c"}, {}, false, 100, first);
  EXPECT_EQ(policy.next(100), std::nullopt);
  EXPECT_EQ(policy.next(100), std::nullopt);
  EXPECT_TRUE(policy.recordFailure(capacityFull()));
  EXPECT_EQ(policy.next(101), "b");
}

TEST(OVCapacityAttemptPolicyTest, RecoveryPicksAmongTheRemainingFromTheStart) {
  std::vector<std::vector<std::string>> offered;
  OVCapacityAttemptPolicy policy(
      "a", {"a", "b", "c"}, {"b"}, true, 100,
      [&](const std::vector<std::string>& remaining) -> std::optional<std::string> {
        offered.push_back(remaining);
        if (remaining.empty()) return std::nullopt;
        return remaining.back();
      });
  // Starting unlocked with b excluded, the chooser first sees {a, c} and takes the last, c. Next
  // it sees {a}. Last it sees an empty list and returns nullopt, which `offered` records.
  EXPECT_EQ(policy.next(100), "c");
  EXPECT_EQ(policy.next(100), "a");
  EXPECT_EQ(policy.next(100), std::nullopt);  // nothing left
  EXPECT_EQ(offered, (std::vector<std::vector<std::string>>{{"a", "c"}, {"a"}, {}}));

  // A chooser that answers with something outside the remaining list ends the sequence.
  OVCapacityAttemptPolicy stray("a", {"a", "b"}, {}, true, 100,
                                [](const std::vector<std::string>&) { return "z"; });
  EXPECT_EQ(stray.next(100), std::nullopt);
  // The stray answer is not recorded as tried.
  EXPECT_TRUE(stray.tried().empty());
}

TEST(OVCapacityAttemptPolicyTest, LimitsEndTheSequence) {
  // Five ids tried, excluded ones included.
  OVCapacityAttemptPolicy five("f", {"a", "b", "c", "d", "e", "f"}, {"a", "b", "c", "d"}, true, 100,
                               first);
  // The four excluded ids plus e make five, so the sequence ends here even though the selected f
  // was never tried.
  EXPECT_EQ(five.next(100), "e");
  EXPECT_EQ(five.next(100), std::nullopt);

  // Time: 30 s from the start, and nothing before the start or at a non-finite time.
  for (const double now : {130.0, 140.0, 99.0, std::nan(""), double(INFINITY)}) {
    OVCapacityAttemptPolicy policy("a", {"a"}, {}, false, 100, first);
    EXPECT_EQ(policy.next(now), std::nullopt) << now;
  }
  OVCapacityAttemptPolicy justInTime("a", {"a"}, {}, false, 100, first);
  // 129.9 is still inside the window.
  EXPECT_EQ(justInTime.next(129.9), "a");

  // Two ordinary failures.
  OVCapacityAttemptPolicy ordinary("a", {"a", "b", "c", "d"}, {}, true, 100, first);
  EXPECT_EQ(ordinary.next(100), "a");
  EXPECT_TRUE(ordinary.recordFailure(timedOut()));  // first ordinary failure, transient
  EXPECT_EQ(ordinary.next(100), "b");
  EXPECT_FALSE(ordinary.recordFailure(timedOut()));  // second
  // After the second ordinary failure next gives nothing, though c and d remain.
  EXPECT_EQ(ordinary.next(100), std::nullopt);
}

TEST(OVCapacityAttemptPolicyTest, RecordFailure) {
  // Locked: an ordinary failure ends the sequence even when transient.
  OVCapacityAttemptPolicy locked("a", {"a", "b"}, {}, false, 100, first);
  EXPECT_FALSE(locked.recordFailure(timedOut()));
  EXPECT_EQ(locked.ordinaryFailures(), 1);

  // Unlocked: the first ordinary failure goes on only when transient.
  OVCapacityAttemptPolicy hard("a", {"a", "b"}, {}, true, 100, first);
  // invalidMaterial is not transient (see IsTransient), so even the first unlocked failure stops
  // the sequence. An unknown exception type does the same and still counts as ordinary.
  EXPECT_FALSE(hard.recordFailure(invalidMaterial()));
  OVCapacityAttemptPolicy unknown("a", {"a", "b"}, {}, true, 100, first);
  EXPECT_FALSE(unknown.recordFailure(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_EQ(unknown.ordinaryFailures(), 1);

  // A full server after an ordinary failure still unlocks without counting.
  OVCapacityAttemptPolicy mixed("a", {"a", "b", "c"}, {}, false, 100, first);
  EXPECT_FALSE(mixed.recordFailure(timedOut()));
  EXPECT_TRUE(mixed.recordFailure(capacityFull()));
  EXPECT_EQ(mixed.ordinaryFailures(), 1);
  EXPECT_FALSE(mixed.recordFailure(timedOut()));  // now the second ordinary failure
}

TEST(OVCapacityAttemptPolicyTest, Budget) {
  const OVCapacityAttemptPolicy policy("a", {"a"}, {}, false, 100);
  // budget(now) is the smaller of 15 and the seconds left before start + 30. At 110 twenty seconds
  // remain, so it is 15; at 120 ten remain, so it is 10. It is 0 at or after 130, before the
  // start, and when either now or the start is NaN.
  EXPECT_EQ(policy.budget(110), 15);
  EXPECT_EQ(policy.budget(120), 10);
  EXPECT_EQ(policy.budget(130), 0);
  EXPECT_EQ(policy.budget(131), 0);
  EXPECT_EQ(policy.budget(99), 0);
  EXPECT_EQ(policy.budget(std::nan("")), 0);
  EXPECT_EQ(OVCapacityAttemptPolicy("a", {"a"}, {}, false, std::nan("")).budget(100), 0);
}

TEST(OVCapacityAttemptPolicyTest, RandomChoiceIsFromTheList) {
  EXPECT_EQ(OVCapacityAttemptPolicy::randomChoice({}), std::nullopt);
  EXPECT_EQ(OVCapacityAttemptPolicy::randomChoice({"only"}), "only");
  std::map<std::string, int> seen;
  // The list is non-empty, so every draw has a value to dereference.
  for (int i = 0; i < 300; ++i) ++seen[*OVCapacityAttemptPolicy::randomChoice({"a", "b", "c"})];
  EXPECT_EQ(seen.size(), 3u);  // each has a chance of 1 - (2/3)^300 to show up
}

// isTransient decides whether a first ordinary failure lets an unlocked sequence go on (see
// RecordFailure). It is true for retryable admission refusals, transient transport errors, attempt
// timeouts and five network-level HttpError kinds. It is false for capacity full, material and
// engine failures, both forms of cancellation, TLS and bad-reply errors, member failures, unknown
// exceptions and a null pointer.
TEST(OVCapacityAttemptPolicyTest, IsTransient) {
  using platform::HttpError;
  // Any fixed time point serves; these rows vary only the status and the body.
  const auto observedAt = std::chrono::system_clock::time_point{};
  const auto http = [](HttpError::Kind kind) {
    return std::make_exception_ptr(HttpError(kind, "detail"));
  };
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool transient;
  };
  const Case cases[] = {
      {"retryable refusal",
       std::make_exception_ptr(OVAdmissionHTTPError::fromReply(503, "{}", "a", observedAt)), true},
      {"final refusal",
       std::make_exception_ptr(OVAdmissionHTTPError::fromReply(401, "", "a", observedAt)), false},
      {"transient transport", std::make_exception_ptr(OVFailure::transientTransport(-1005)), true},
      {"attempt timed out", timedOut(), true},
      {"server full", capacityFull(), false},
      {"invalid material", invalidMaterial(), false},
      {"native engine", std::make_exception_ptr(OVFailure::nativeEngine(3)), false},
      {"http timed out", http(HttpError::Kind::timedOut), true},
      {"http no host", http(HttpError::Kind::cannotFindHost), true},
      {"http cannot connect", http(HttpError::Kind::cannotConnectToHost), true},
      {"http connection lost", http(HttpError::Kind::networkConnectionLost), true},
      {"http no network", http(HttpError::Kind::notConnectedToInternet), true},
      {"http cancelled", http(HttpError::Kind::cancelled), false},
      {"http TLS", http(HttpError::Kind::secureConnectionFailed), false},
      {"http bad reply", http(HttpError::Kind::badServerResponse), false},
      {"cancellation", std::make_exception_ptr(CancellationError()), false},
      {"member failure",
       std::make_exception_ptr(MemberFailure(MemberFailure::Kind::serviceUnavailable)), false},
      {"other", std::make_exception_ptr(std::runtime_error("x")), false},
      {"none", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OVCapacityAttemptPolicy::isTransient(c.error), c.transient) << c.name;
  }
}

}  // namespace
}  // namespace tesk
