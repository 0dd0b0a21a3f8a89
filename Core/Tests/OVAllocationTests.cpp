/*
 * Table-driven tests pin down several behaviours: how a central allocation reply becomes a
 * selection or an allocation failure, how refusal statuses map to failures, and what the select
 * request body holds and which inputs it refuses. They also cover the time arithmetic behind the
 * select time-out, the previous-connection wait and a fresh attempt's budget. Replies go through
 * the local read helper, which turns a thrown OVAllocationFailure into a value so that every case
 * compares one Outcome. Bodies come from reply, which writes the expected request id unless a case
 * overrides it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <json/value.h>

#include "TeskCore/membership/MemberCredentials.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberHTTPReply.hpp"
#include "TeskCore/openvpn/OVAllocationFailure.hpp"
#include "TeskCore/openvpn/OVAllocationParser.hpp"
#include "TeskCore/openvpn/OVCentralAllocationAPI.hpp"
#include "TeskCore/openvpn/OVCentralConnectionBudget.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVPreviousConnectionWaitPolicy.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {
namespace {

using FailureKind = OVAllocationFailure::Kind;
// Thirty-two lowercase hex characters passed to readReply; the same id in upper case is refused by
// the reply table, so the match is case-sensitive.
const std::string kRequestID = "0123456789abcdef0123456789abcdef";

// The outcome of reading a reply: the selection or the allocation failure.
using Outcome = std::variant<OVAllocationSelection, OVAllocationFailure>;

// Wraps readReply so a selection and a thrown allocation failure both come back as an Outcome; any
// other exception escapes and fails the test.
Outcome read(std::int64_t status, std::string_view body, std::optional<std::int64_t> retryAfter,
             const std::set<std::string>& eligible, const std::set<std::string>& attempted) {
  try {
    // The third field carries the header retry hint that the refusal table weighs against the
    // body's retryAfterSeconds.
    const MemberHTTPReply answer{status, std::string(body), retryAfter};
    return OVCentralAllocationAPI::readReply(answer, kRequestID, eligible, attempted);
  } catch (const OVAllocationFailure& failure) {
    return failure;
  }
}

// Builds a well-formed reply body: candidates and wait are always written, reason only when given,
// and requestID can be overridden to test a mismatched id.
std::string reply(const std::vector<std::string>& candidates, bool wait,
                  std::optional<std::string> reason = std::nullopt,
                  const std::string& requestID = kRequestID) {
  Json::Value value(Json::objectValue);
  value["requestId"] = requestID;
  value["candidates"] = Json::Value(Json::arrayValue);
  for (const std::string& c : candidates) value["candidates"].append(c);
  value["wait"] = wait;
  if (reason) value["reason"] = *reason;
  return JsonWriter::write(value);
}

// Every case is a 200 reply checked against six eligible ids; the first candidate is the one
// selected, as b from b and c shows.
TEST(OVAllocationParserTest, ReplyTable) {
  const std::set<std::string> eligible = {"a", "b", "c", "d", "e", "f"};
  const auto unavailable = OVAllocationFailure(FailureKind::unavailable);
  struct Case {
    const char* name;
    std::string body;
    std::set<std::string> attempted;
    Outcome expected;
  };
  // Wait with a candidate, duplicate, attempted or ineligible candidates, wrong types, missing
  // keys, non-JSON and oversized bodies all give unavailable. A null reason and extra keys are
  // accepted. A reason only changes the outcome while waiting. Attempted plus candidates is
  // bounded: 3 attempted with 2 candidates (5 in all) selects d, while 3 with 3 (6) is
  // unavailable.
  const Case cases[] = {
      {"selected", reply({"b", "c"}, false), {}, OVAllocationSelection::selected("b")},
      {"wait", reply({}, true), {}, OVAllocationSelection::wait()},
      {"wait with another reason",
       reply({}, true, "MAINTENANCE"),
       {},
       OVAllocationSelection::wait()},
      {"previous pending",
       reply({}, true, "PREVIOUS_CONNECTION_PENDING"),
       {},
       OVAllocationSelection::previousPending()},
      {"pending reason ignored when not waiting",
       reply({"a"}, false, "PREVIOUS_CONNECTION_PENDING"),
       {},
       OVAllocationSelection::selected("a")},
      {"no wait and no candidates", reply({}, false), {}, unavailable},
      {"wait with a candidate", reply({"a"}, true), {}, unavailable},
      {"2 candidates after 3 attempts",
       reply({"d", "e"}, false),
       {"a", "b", "c"},
       OVAllocationSelection::selected("d")},
      {"3 candidates after 3 attempts",
       reply({"d", "e", "f"}, false),
       {"a", "b", "c"},
       unavailable},
      {"6 attempted", reply({}, true), {"a", "b", "c", "d", "e", "f"}, unavailable},
      {"candidate twice", reply({"a", "a"}, false), {}, unavailable},
      {"candidate attempted", reply({"a"}, false), {"a"}, unavailable},
      {"candidate not eligible", reply({"z"}, false), {}, unavailable},
      {"request id in other case",
       reply({"a"}, false, std::nullopt, "0123456789ABCDEF0123456789ABCDEF"),
       {},
       unavailable},
      {"missing wait",
       R"({"requestId":")" + kRequestID + R"(","candidates":["a"]})",
       {},
       unavailable},
      {"missing candidates",
       R"({"requestId":")" + kRequestID + R"(","wait":true})",
       {},
       unavailable},
      {"wait as number",
       R"({"requestId":")" + kRequestID + R"(","candidates":[],"wait":1})",
       {},
       unavailable},
      {"reason as number",
       R"({"requestId":")" + kRequestID + R"(","candidates":[],"wait":true,"reason":1})",
       {},
       unavailable},
      {"reason null",
       R"({"requestId":")" + kRequestID + R"(","candidates":[],"wait":true,"reason":null})",
       {},
       OVAllocationSelection::wait()},
      {"extra keys",
       R"({"requestId":")" + kRequestID + R"(","candidates":["c"],"wait":false,"x":[1]})",
       {},
       OVAllocationSelection::selected("c")},
      {"candidate not a string",
       R"({"requestId":")" + kRequestID + R"(","candidates":[1],"wait":false})",
       {},
       unavailable},
      {"not JSON", "<html>", {}, unavailable},
      {"oversized", reply({"a"}, false) + std::string(16385, ' '), {}, unavailable},
  };
  for (const Case& c : cases) {
    // Names the failing case in the assertion output, since all cases share one expectation line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(200, c.body, std::nullopt, eligible, c.attempted), c.expected);
  }
  // An empty eligible set fails any candidate.
  EXPECT_EQ(read(200, reply({"a"}, false), std::nullopt, {}, {}), Outcome(unavailable));
}

// For statuses other than 200, a 503 gives unavailable only with the ALLOCATION_UNAVAILABLE code
// in a readable body; every other listed status or unreadable 503 body gives rejected.
TEST(OVAllocationParserTest, RefusalTable) {
  const std::set<std::string> eligible = {"a"};
  const auto rejected = OVAllocationFailure(FailureKind::rejected);
  // Throttled failures carry their seconds, so each 429 case must name the exact delay it expects.
  const auto throttled = [](std::int64_t s) { return OVAllocationFailure::throttled(s); };
  struct Case {
    const char* name;
    std::int64_t status;
    std::string body;
    std::optional<std::int64_t> retryAfter;
    OVAllocationFailure expected;
  };
  // For 429, a body hint wins over the header (header 5, body 20 gives 20), and the header is used
  // when the body has none. A missing, zero, negative or over-3600 hint gives 3600, and a
  // fractional body hint is ignored in favour of the header (20.5 with header 4 gives 4). An
  // oversized body is rejected even with a header.
  const Case cases[] = {
      {"503 allocation unavailable", 503, R"({"code":"ALLOCATION_UNAVAILABLE"})", std::nullopt,
       OVAllocationFailure(FailureKind::unavailable)},
      {"503 auth busy", 503, R"({"code":"AUTH_BUSY"})", std::nullopt, rejected},
      {"503 without code", 503, "{}", std::nullopt, rejected},
      {"503 not JSON", 503, "busy", std::nullopt, rejected},
      {"503 oversized", 503, R"({"code":"ALLOCATION_UNAVAILABLE"})" + std::string(16385, ' '),
       std::nullopt, rejected},
      {"500", 500, "", std::nullopt, rejected},
      {"401", 401, "", std::nullopt, rejected},
      {"204", 204, "", std::nullopt, rejected},
      {"429 header 5, body 20", 429, R"({"retryAfterSeconds":20})", 5, throttled(20)},
      {"429 header 30", 429, "", 30, throttled(30)},
      {"429 body 1", 429, R"({"retryAfterSeconds":1})", std::nullopt, throttled(1)},
      {"429 without hint", 429, "", std::nullopt, throttled(3600)},
      {"429 hint 3600", 429, "", 3600, throttled(3600)},
      {"429 hint 7200", 429, "", 7200, throttled(3600)},
      {"429 hint 0", 429, R"({"retryAfterSeconds":0})", 0, throttled(3600)},
      {"429 negative hint", 429, R"({"retryAfterSeconds":-5})", -9, throttled(3600)},
      {"429 fractional body hint", 429, R"({"retryAfterSeconds":20.5})", 4, throttled(4)},
      {"429 oversized", 429, std::string(16385, ' '), 30, rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.status, c.body, c.retryAfter, eligible, {}), Outcome(c.expected));
  }
}

// The throttled message embeds the delay in seconds; each other kind has its own fixed message.
TEST(OVAllocationFailureTest, Messages) {
  EXPECT_EQ(OVAllocationFailure::throttled(12).message(),
            "요청이 많습니다. 12초 후 다시 시도해주세요.");
  EXPECT_EQ(OVAllocationFailure(FailureKind::unavailable).message(),
            "중앙 연결 선택을 완료하지 못했습니다.");
  EXPECT_EQ(OVAllocationFailure(FailureKind::rejected).message(),
            "중앙 연결 요청을 확인하지 못했습니다. 계정과 기기 권한을 확인해주세요.");
  EXPECT_EQ(OVAllocationFailure(FailureKind::waiting).message(),
            "현재 연결 가능한 서버를 확인하지 못했습니다. 잠시 후 다시 시도해주세요.");
  EXPECT_EQ(OVAllocationFailure(FailureKind::previousPending).message(),
            "이전 연결 정리를 기다리고 있습니다. 잠시 후 다시 연결해주세요.");
  // The delay takes part in equality, which the refusal table's comparisons depend on.
  EXPECT_NE(OVAllocationFailure::throttled(12), OVAllocationFailure::throttled(13));
}

// --- the request ---

std::optional<MemberFailure::Kind> inputFailureOf(const std::function<void()>& action) {
  // Returns the kind of a thrown MemberFailure, or nullopt when the action returns normally; any
  // other exception propagates.
  try {
    action();
  } catch (const MemberFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

// The body has exactly these six keys, and attempted comes out sorted (jp-01, kr-01, kr-03)
// although it was given as kr-03, jp-01, kr-01.
TEST(OVCentralAllocationAPITest, BodyHasItsKeysAndSortedAttemptedIds) {
  const OVCentralAllocationAPI api("macos:DEVICE-1");
  const std::string body =
      api.selectRequestBody({"member01", "secret"}, 42, kRequestID, {"kr-03", "jp-01", "kr-01"});
  const JsonObject object = JsonReader().parseObject(body);
  object.requireExactKeys(
      {"username", "password", "deviceId", "registrationId", "requestId", "attempted"});
  EXPECT_EQ(object.requireString("username"), "member01");
  EXPECT_EQ(object.requireString("password"), "secret");
  EXPECT_EQ(object.requireString("deviceId"), "macos:DEVICE-1");
  EXPECT_EQ(object.requireInt64("registrationId"), 42);
  EXPECT_EQ(object.requireString("requestId"), kRequestID);
  EXPECT_EQ(object.requireStrings("attempted"),
            (std::vector<std::string>{"jp-01", "kr-01", "kr-03"}));
  // An empty attempted set still writes the key, as an empty array.
  EXPECT_EQ(JsonReader()
                .parseObject(api.selectRequestBody({"m", "p"}, 1, "r", {}))
                .requireStrings("attempted"),
            std::vector<std::string>{});
}

TEST(OVCentralAllocationAPITest, InputLimitsCountCharactersNotBytes) {
  // A member's password of Hangul syllables (three UTF-8 bytes each) up to the login's own limit
  // of 128 characters must reach the allocation; 129 of them are one too many.
  const auto repeated = [](std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  // 128 syllables take 384 bytes yet are accepted, so the limits count characters, not bytes.
  const std::string hangul128 = repeated("가", 128);          // 384 bytes
  const std::string hangul129 = repeated("힣", 129);          // 387 bytes
  // 128 four-byte characters are accepted too, so a character needing two UTF-16 units still
  // counts once.
  const std::string astral128 = repeated("\U0001F511", 128);  // four bytes, two UTF-16 units each

  struct Case {
    const char* name;
    MemberCredentials credentials;
    std::string deviceID;
    std::int64_t registrationID;
    std::string requestID;
    std::set<std::string> attempted;
    bool accepted;
  };
  // The limits the table holds: the registration id must not be 0; the request id is 1 to 64
  // characters with no dot or trailing LF; at most 5 attempted ids, lower case without
  // underscores, never empty or 65 long; user name and password 1 to 128 characters of valid
  // UTF-8; device id 1 to 256.
  const Case cases[] = {
      {"plain", {"m", "p"}, "d", 1, "r", {}, true},
      {"registration 0", {"m", "p"}, "d", 0, "r", {}, false},
      {"empty request id", {"m", "p"}, "d", 1, "", {}, false},
      {"request id of 64", {"m", "p"}, "d", 1, std::string(64, 'R'), {}, true},
      {"request id of 65", {"m", "p"}, "d", 1, std::string(65, 'R'), {}, false},
      {"request id with a dot", {"m", "p"}, "d", 1, "a.b", {}, false},
      {"request id then LF", {"m", "p"}, "d", 1, "ab\n", {}, false},
      {"5 attempted", {"m", "p"}, "d", 1, "r", {"a", "b", "c", "d", "e"}, true},
      {"6 attempted", {"m", "p"}, "d", 1, "r", {"a", "b", "c", "d", "e", "f"}, false},
      {"attempted upper case", {"m", "p"}, "d", 1, "r", {"Kr-01"}, false},
      {"attempted underscore", {"m", "p"}, "d", 1, "r", {"kr_01"}, false},
      {"attempted empty", {"m", "p"}, "d", 1, "r", {""}, false},
      {"attempted of 65", {"m", "p"}, "d", 1, "r", {std::string(65, 'a')}, false},
      {"empty user name", {"", "p"}, "d", 1, "r", {}, false},
      {"user name of 128 Hangul", {hangul128, "p"}, "d", 1, "r", {}, true},
      {"user name of 129 Hangul", {hangul129, "p"}, "d", 1, "r", {}, false},
      {"user name of 129 ASCII", {std::string(129, 'm'), "p"}, "d", 1, "r", {}, false},
      {"user name not UTF-8", {"m\xff", "p"}, "d", 1, "r", {}, false},
      {"empty password", {"m", ""}, "d", 1, "r", {}, false},
      {"password of 128 Hangul", {"m", hangul128}, "d", 1, "r", {}, true},
      {"password of 129 Hangul", {"m", hangul129}, "d", 1, "r", {}, false},
      {"password of 128 beyond U+FFFF", {"m", astral128}, "d", 1, "r", {}, true},
      {"password of 129 ASCII", {"m", std::string(129, 'p')}, "d", 1, "r", {}, false},
      {"password cut inside a Hangul", {"m", hangul128.substr(0, 100)}, "d", 1, "r", {}, false},
      {"empty device id", {"m", "p"}, "", 1, "r", {}, false},
      {"device id of 256", {"m", "p"}, std::string(256, 'd'), 1, "r", {}, true},
      {"device id of 257", {"m", "p"}, std::string(256, 'd') + "e", 1, "r", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OVCentralAllocationAPI api(c.deviceID);
    // A password cut after 100 bytes ends inside a three-byte syllable, so it is invalid UTF-8 and
    // is refused.
    const auto failure = inputFailureOf([&] {
      (void)api.selectRequestBody(c.credentials, c.registrationID, c.requestID, c.attempted);
    });
    // A refusal must be invalidInput specifically, not just any MemberFailure.
    EXPECT_EQ(failure,
              c.accepted ? std::nullopt : std::optional(MemberFailure::Kind::invalidInput));
  }
}

// The time-out is what remains until the deadline, capped at 2 seconds: deadline 101.5 at now 100
// gives 1.5, and 130 gives 2.
TEST(OVCentralAllocationAPITest, TimeoutFollowsTheSequenceDeadline) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_DOUBLE_EQ(OVCentralAllocationAPI::selectTimeout(101.5, 100), 1.5);
  EXPECT_DOUBLE_EQ(OVCentralAllocationAPI::selectTimeout(130, 100), 2);
  // A missing or infinite deadline falls back to the 2-second cap.
  EXPECT_DOUBLE_EQ(OVCentralAllocationAPI::selectTimeout(std::nullopt, 100), 2);
  EXPECT_DOUBLE_EQ(OVCentralAllocationAPI::selectTimeout(inf, 100), 2);
  // A deadline at or before now, or NaN, throws connectionAttemptTimedOut instead of yielding a
  // zero or negative time-out.
  for (const std::optional<double> deadline :
       {std::optional<double>(100), std::optional<double>(99),
        std::optional<double>(std::nan(""))}) {
    try {
      (void)OVCentralAllocationAPI::selectTimeout(deadline, 100);
      ADD_FAILURE() << "no time left, yet a time-out";
    } catch (const OVFailure& failure) {
      EXPECT_EQ(failure.kind(), OVFailure::Kind::connectionAttemptTimedOut);
    }
  }
}

TEST(OVCentralAllocationAPITest, TransportFailures) {
  using platform::HttpError;
  // Rethrows the mapped failure and names its type and kind, so each expectation is one string
  // comparison.
  const auto mapped = [](std::exception_ptr failure, bool preserve) -> std::string {
    try {
      OVCentralAllocationAPI::rethrowTransportFailure(failure, preserve);
    } catch (const OVAllocationFailure& f) {
      return std::string("allocation.") + OVAllocationFailure::name(f.kind());
    } catch (const HttpError& f) {
      return std::string("http.") + HttpError::name(f.kind());
    } catch (const CancellationError&) {
      return "cancelled";
    } catch (const MemberFailure& f) {
      return std::string("member.") + MemberFailure::name(f.kind());
    }
    // Reached only if the call returns without throwing; no expectation accepts it.
    return "returned";
  };
  const auto timedOut = std::make_exception_ptr(HttpError(HttpError::Kind::timedOut, "t"));
  const auto tls = std::make_exception_ptr(HttpError(HttpError::Kind::secureConnectionFailed, "t"));
  const auto invalid = std::make_exception_ptr(MemberFailure(MemberFailure::Kind::invalidResponse));
  const auto cancelled = std::make_exception_ptr(CancellationError());

  // With preserve false an HTTP time-out becomes allocation unavailable; with preserve true it
  // passes through as the HttpError.
  EXPECT_EQ(mapped(timedOut, false), "allocation.unavailable");
  EXPECT_EQ(mapped(timedOut, true),
            std::string("http.") + HttpError::name(HttpError::Kind::timedOut));
  // A TLS failure, a MemberFailure and a cancellation pass through unchanged.
  EXPECT_EQ(mapped(tls, false),
            std::string("http.") + HttpError::name(HttpError::Kind::secureConnectionFailed));
  EXPECT_EQ(mapped(invalid, false), "member.invalidResponse");
  EXPECT_EQ(mapped(cancelled, false), "cancelled");
}

TEST(OVPreviousConnectionWaitPolicyTest, DeadlinesAndPauses) {
  // Started at 100 with round deadline 130: the wait deadline is 12 seconds after the start,
  // clipped to the round deadline, so (100, 105) gives 105.
  OVPreviousConnectionWaitPolicy policy(100, 130);
  EXPECT_EQ(policy.deadline, 112);
  EXPECT_EQ(policy.roundDeadline, 130);
  EXPECT_TRUE(policy.canPause(110.9));
  // A pause needs now plus one second to fall strictly before the wait deadline.
  EXPECT_FALSE(policy.canPause(111));  // 111 + 1 is not before 112
  EXPECT_EQ(OVPreviousConnectionWaitPolicy(100, 105).deadline, 105);

  // A started result is accepted only after at least one call has begun.
  EXPECT_FALSE(policy.acceptsStartedResult(101));  // no call yet
  // Ten calls may begin; the eleventh is refused and not counted.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(policy.beginCall(100 + i * 0.5));
  EXPECT_FALSE(policy.beginCall(106));  // the eleventh call
  EXPECT_EQ(policy.calls, 10);
  // With the call budget spent, no further pause is allowed even with time left.
  EXPECT_FALSE(policy.canPause(100));
  // Results are accepted strictly before the round deadline; NaN never counts as before.
  EXPECT_TRUE(policy.acceptsStartedResult(129.9));
  EXPECT_FALSE(policy.acceptsStartedResult(130));
  EXPECT_FALSE(policy.acceptsStartedResult(std::nan("")));

  OVPreviousConnectionWaitPolicy fresh(100, 130);
  // beginCall refuses at or after the round deadline, at NaN, and with an infinite round deadline;
  // refused calls leave calls at 0.
  EXPECT_FALSE(fresh.beginCall(130));
  EXPECT_FALSE(fresh.beginCall(std::nan("")));
  EXPECT_FALSE(
      OVPreviousConnectionWaitPolicy(100, std::numeric_limits<double>::infinity()).beginCall(100));
  EXPECT_EQ(fresh.calls, 0);
}

// A fresh attempt gets the time left, capped at 15 seconds: 20 left gives 15, and 3 left gives 3.
TEST(OVCentralConnectionBudgetTest, FreshAttemptSeconds) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(OVCentralConnectionBudget::freshAttemptSeconds(100, 120), 15);
  EXPECT_EQ(OVCentralConnectionBudget::freshAttemptSeconds(100, 103), 3);
  // A passed, infinite or NaN input gives 0 instead of a negative or unbounded budget.
  EXPECT_EQ(OVCentralConnectionBudget::freshAttemptSeconds(100, 99), 0);
  EXPECT_EQ(OVCentralConnectionBudget::freshAttemptSeconds(100, inf), 0);
  EXPECT_EQ(OVCentralConnectionBudget::freshAttemptSeconds(std::nan(""), 120), 0);
}

}  // namespace
}  // namespace tesk
