// The member service's allocation on a scripted transport and a virtual clock: its requests,
// refusals, retries, throttles and fallbacks.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "OVMemberAllocationFixture.hpp"
#include "TeskCore/openvpn/OVAllocationFailure.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskSupport/Json.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk::testing {
namespace {

// Accepts exactly 32 characters of lowercase hex; a 31-character id or one holding an 'A' fails.
bool isRequestID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST_F(OVMemberAllocationTest, RequestsShareOneRequestIDAndSendTheSortedTriedServers) {
  // Only the first request gets this pending answer; the next falls through to the fixture's
  // reply, which selects seoul-02, so exactly two requests go out.
  fake->enqueue("server-allocate", FakeMemberTransport::json(200, alloc::pending()));
  Target target;
  ASSERT_EQ(allocate(&target, {"tokyo-02", "busan-01"}), "ok");

  const auto sent = allocations();
  ASSERT_EQ(sent.size(), 2u);
  const auto first = JsonReader().parseObject(sent[0].body);
  const auto second = JsonReader().parseObject(sent[1].body);
  EXPECT_TRUE(isRequestID(first.requireString("requestId"))) << first.requireString("requestId");
  EXPECT_EQ(second.requireString("requestId"), first.requireString("requestId"));
  // The tried servers go out in ascending order: busan-01 before tokyo-02.
  EXPECT_EQ(first.requireStrings("attempted"), (std::vector<std::string>{"busan-01", "tokyo-02"}));
  EXPECT_EQ(first.requireInt64("registrationId"), 41);
  EXPECT_EQ(first.requireString("username"), "member");
  EXPECT_EQ(first.requireString("deviceId"), store->get(kService, "device-id"));
  // With the default deadline each of the two requests waited up to 2 s.
  EXPECT_EQ(transport->timeouts(), (std::vector<double>{2, 2}));

  ASSERT_TRUE(target);
  EXPECT_EQ(show(target), "selected:seoul-02");
  EXPECT_EQ(target->binding.requestId(), first.requireString("requestId"));
  EXPECT_DOUBLE_EQ(target->previousWaitSeconds, 1.0) << "one pause after the pending answer";

  // A new allocation has a request id of its own; a close deadline shortens the time-out.
  ASSERT_EQ(allocate(&target, {}, 1.5), "ok");
  // A selection on the first answer involved no pause, so no wait is carried.
  EXPECT_EQ(target->previousWaitSeconds, 0);
  EXPECT_NE(target->binding.requestId(), first.requireString("requestId"));
  // The deadline is 1.5 s away, less than the usual 2 s, so the request's time-out is 1.5.
  EXPECT_EQ(transport->timeouts().back(), 1.5);
}

TEST_F(OVMemberAllocationTest, RefusalsBeforeAnyRequest) {
  Target earlier;
  ASSERT_EQ(allocate(&earlier), "ok");
  // Clearing the records makes allocations() count only the rows' requests.
  fake->clearRecords();

  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::set<std::string> attempted;
    double deadlineIn;
    std::string expected;
  } rows[] = {
      {{}, std::nan(""), "OVFailure.unavailable"},
      {{}, inf, "OVFailure.unavailable"},
      {{}, 0, "OVFailure.unavailable"},
      {{}, -1, "OVFailure.unavailable"},
      {{"a-1", "a-2", "a-3", "a-4", "a-5", "a-6"}, 30, "MemberFailure.invalidInput"},
      {{"Seoul-09"}, 30, "MemberFailure.invalidInput"},
  };
  for (const auto& row : rows) {
    // Each row is refused before the transport: a NaN, infinite, zero or negative deadline as
    // unavailable; six tried servers, or an id with a capital letter, as invalid input.
    EXPECT_EQ(allocate(nullptr, row.attempted, row.deadlineIn), row.expected) << row.deadlineIn;
    // A refusal leaves no guarded operation held.
    EXPECT_FALSE(service->busy());
  }
  EXPECT_TRUE(allocations().empty());
  // The refusals after the start emptied the prepared allocations: the earlier target is gone.
  EXPECT_EQ(admit(*earlier), "OVFailure.ticketAlreadyUsed");

  ASSERT_EQ(outcome([this]() -> Async<void> { co_await service->clearSavedLogin(); }), "ok");
  // Signed out, an allocation is unavailable and an admission finds no session server to qualify.
  EXPECT_EQ(allocate(), "OVFailure.unavailable");
  EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->admission("seoul-01"); }),
            "OVFailure.unqualifiedServer");
  EXPECT_TRUE(allocations().empty());
}

// While the member's previous connection is released the allocation asks at most 10 times, 1 s
// apart, within 12 s of its start and never past the deadline; then it gives up.
TEST_F(OVMemberAllocationTest, PreviousConnectionRetriesAreBounded) {
  // Every allocation request gets the pending answer, so only the retry bounds end each row.
  fake->script("server-allocate", FakeMemberTransport::json(200, alloc::pending()));
  struct Row {
    double requestSeconds;
    double deadlineIn;
    std::size_t requests;
  } rows[] = {
      {0, 30, 10},   // the count bounds it: 9 pauses
      {0, 5, 5},     // the deadline: a pause must end at least 1 s before it
      {0.5, 30, 8},  // 12 s from the start: 8 requests of 0.5 s with pauses between
  };
  // Worked rows with 1 s pauses: requests at 0 to 9 give 10; with a 5 s deadline, requests at 0 to
  // 4 give 5, since a pause after the one at 4 would end at 5, not by 4; with 0.5 s requests they
  // start every 1.5 s, at 0 to 10.5, and a ninth would start at 12.
  for (const auto& row : rows) {
    fake->clearRecords();
    // Each request now takes this many virtual seconds before its reply.
    transport->setDelay(row.requestSeconds);
    const double start = clock.now();
    // Giving up after the bound reads as the previous connection still pending.
    EXPECT_EQ(allocate(nullptr, {}, row.deadlineIn), "OVAllocationFailure.previousPending");
    const auto sent = allocations();
    EXPECT_EQ(sent.size(), row.requests) << row.deadlineIn << " " << row.requestSeconds;
    EXPECT_LT(clock.now() - start, 12);
    for (const auto& request : sent) {
      // Every retry reuses the first request's id.
      EXPECT_EQ(alloc::requestIDOf(request.body), alloc::requestIDOf(sent[0].body));
    }
  }
}

TEST_F(OVMemberAllocationTest, AfterAPendingAnswerFailuresPauseInsteadOfFallingBack) {
  // Recovery or not, a failure after a pending answer pauses and asks again instead of falling
  // back.
  for (bool recovery : {false, true}) {
    fake->clearRecords();
    transport->setDelay(0.2);
    fake->enqueue("server-allocate", FakeMemberTransport::json(200, alloc::pending()));
    fake->enqueueFailure("server-allocate", httpFailure(platform::HttpError::Kind::timedOut));
    fake->enqueue("server-allocate", FakeMemberTransport::json(503, alloc::unavailableCode()));
    fake->enqueue("server-allocate", FakeMemberTransport::json(200, alloc::offer({"seoul-01"})));
    Target target;
    // Timeline with 0.2 s requests: pending at 0.2, pause, time-out at 1.4, pause, 503 at 2.6,
    // pause, offer at 3.8; 3.8 − 0.2 = 3.6.
    ASSERT_EQ(allocate(&target, {}, 30, recovery), "ok") << recovery;
    EXPECT_EQ(allocations().size(), 4u);
    EXPECT_EQ(show(target), "selected:seoul-01");
    // From the first pending answer (0.2 s in) to the selection (3 pauses and 4 requests later).
    EXPECT_NEAR(target->previousWaitSeconds, 3.6, 1e-9);
  }
}

TEST_F(OVMemberAllocationTest, AThrottleBlocksAllocationsForItsHintAcrossLogins) {
  const auto throttled = [](std::optional<std::int64_t> header, std::string body) {
    MemberHTTPReply reply = FakeMemberTransport::json(429, std::move(body));
    // The header's hint travels as retryAfterSeconds on the reply.
    reply.retryAfterSeconds = header;
    return reply;
  };
  struct Row {
    MemberHTTPReply reply;
    std::int64_t seconds;
  } rows[] = {
      {throttled(30, ""), 30},
      {throttled(std::nullopt, ""), 3600},
      {throttled(7200, ""), 3600},
      {throttled(5, R"({"retryAfterSeconds":20})"), 20},
  };
  bool first = true;
  // Rows: a 30 s header blocks for 30 s; no hint blocks for 3600 s; a 7200 s header is held to
  // 3600; a body hint of 20 wins over a 5 s header.
  for (const auto& row : rows) {
    fake->clearRecords();
    fake->enqueue("server-allocate", row.reply);
    const std::string expected =
        "OVAllocationFailure.throttled(" + std::to_string(row.seconds) + ")";
    EXPECT_EQ(allocate(), expected);

    // For the 30 s row the clock moves 18.8 s, leaving 11.2 s, which is reported as 12.
    clock.advance(static_cast<double>(row.seconds) - 11.2);
    EXPECT_EQ(allocate(), "OVAllocationFailure.throttled(12)") << "11.2 s left, rounded up";
    // The admission and the logout with a new login are checked on the first row only.
    if (first) {
      // Admissions are not blocked, and the block outlives the session.
      EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->admission("seoul-01"); }),
                "ok");
      ASSERT_EQ(outcome([this]() -> Async<void> { co_await service->clearSavedLogin(); }), "ok");
      login();
      EXPECT_EQ(allocate(), "OVAllocationFailure.throttled(12)");
      first = false;
    }
    EXPECT_EQ(allocations().size(), 1u) << "a blocked allocation sends nothing";

    // 11.3 s passes the block's end by 0.1 s, so the next allocation goes out and succeeds.
    clock.advance(11.3);
    EXPECT_EQ(allocate(), "ok");
    EXPECT_EQ(allocations().size(), 2u);
  }
}

TEST_F(OVMemberAllocationTest, AFallbackServerOutsideARecoveryTheRawFailureInsideOne) {
  using Kind = platform::HttpError::Kind;
  struct Row {
    std::optional<MemberHTTPReply> reply;
    std::exception_ptr failure;
    bool recovery;
    std::set<std::string> attempted;
    std::string expected;
  } rows[] = {
      {std::nullopt, httpFailure(Kind::timedOut), false, {"seoul-01"}, "fallback:seoul-02"},
      {std::nullopt,
       httpFailure(Kind::networkConnectionLost),
       false,
       {"seoul-02"},
       "fallback:seoul-01"},
      {std::nullopt, httpFailure(Kind::timedOut), true, {"seoul-01"}, "HttpError.timedOut"},
      {std::nullopt,
       httpFailure(Kind::secureConnectionFailed),
       false,
       {},
       "HttpError.secureConnectionFailed"},
      {FakeMemberTransport::json(503, alloc::unavailableCode()),
       nullptr,
       true,
       {"seoul-01"},
       "fallback:seoul-02"},
      {FakeMemberTransport::json(200, "{}"), nullptr, false, {"seoul-02"}, "fallback:seoul-01"},
      {std::nullopt,
       httpFailure(Kind::timedOut),
       false,
       {"seoul-01", "seoul-02"},
       "OVAllocationFailure.previousPending"},
      {FakeMemberTransport::json(503, R"({"code":"AUTH_BUSY"})"),
       nullptr,
       false,
       {},
       "OVAllocationFailure.rejected"},
      {FakeMemberTransport::json(500, ""), nullptr, false, {}, "OVAllocationFailure.rejected"},
      {FakeMemberTransport::json(200, alloc::wait()), nullptr, false, {}, "none"},
  };
  // Rows: a time-out or a lost connection falls back to the untried session server; in a recovery
  // the time-out is reported raw; a secure-connection failure is raw even outside one; an
  // unavailable 503 falls back even in a recovery, as does an empty 200 body; with both servers
  // tried the time-out reads as previous-pending; another 503 code and a 500 are rejections; a
  // wait answer succeeds with no target.
  for (const auto& row : rows) {
    fake->clearRecords();
    if (row.reply) {
      fake->enqueue("server-allocate", *row.reply);
    } else {
      fake->enqueueFailure("server-allocate", row.failure);
    }
    Target target;
    std::string result = allocate(&target, row.attempted, 30, row.recovery);
    // Only a success is replaced by the target's rendering, so a wait answer reads "none".
    if (result == "ok") {
      result = show(target);
      if (target) {
        // A single request means no pause, so any target carries no wait.
        EXPECT_EQ(target->previousWaitSeconds, 0);
      }
    }
    EXPECT_EQ(result, row.expected) << row.expected;
    EXPECT_EQ(allocations().size(), 1u) << row.expected;
  }

  // With nothing tried yet a fallback may be either session server, and it is admitted with its
  // binding.
  fake->enqueueFailure("server-allocate", httpFailure(Kind::timedOut));
  Target target;
  ASSERT_EQ(allocate(&target), "ok");
  EXPECT_TRUE(show(target) == "fallback:seoul-01" || show(target) == "fallback:seoul-02")
      << show(target);
  // Scripts a valid admission for whichever server the fallback chose.
  scriptAdmission(target->serverID, 2);
  ASSERT_EQ(admit(*target), "ok");
  const auto body = JsonReader().parseObject(fake->requestsTo("tcp-connect").back().body);
  EXPECT_EQ(body.requireObject("allocation").requireString("mode"), "fallback");
  EXPECT_EQ(body.requireString("serverId"), target->serverID);
}

}  // namespace
}  // namespace tesk::testing
