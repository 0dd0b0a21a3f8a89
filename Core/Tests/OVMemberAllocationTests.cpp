// The member service's allocation and admission on a scripted transport and a virtual clock.
// Longer than most test files: the cases share one fixture and most are tables.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/openvpn/OVAllocationFailure.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVTicketLease.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AllocationFixtures.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakeMemberTransport.hpp"
#include "Testing/InMemorySecretStore.hpp"
#include "Testing/MemberAllocationHarness.hpp"
#include "Testing/MemberServiceFixtures.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::FakeMemberTransport;
using testing::TransportGate;
namespace fixtures = testing::member;
namespace alloc = testing::allocation;

constexpr const char* kService = "test.member.allocation";
constexpr const char* kPassword = "alloc-Pa55word";
using Target = std::optional<OVAllocatedTarget>;
using Lease = std::shared_ptr<OVTicketLease>;

std::exception_ptr httpFailure(platform::HttpError::Kind kind) {
  return std::make_exception_ptr(platform::HttpError(kind, "scripted"));
}

std::string show(const Target& target) {
  if (!target) return "none";
  return target->binding.mode() + ":" + target->serverID;
}

class OVMemberAllocationTest : public ::testing::Test, protected testing::MemberAllocationHarness {
 protected:
  void SetUp() override {
    fake->script("device-login", FakeMemberTransport::json(200, fixtures::loginReply(41)));
    fake->script("server-directory", FakeMemberTransport::json(200, fixtures::directory()));
    fake->script("account-profile", FakeMemberTransport::json(200, fixtures::profile()));
    fake->script("device-logout", FakeMemberTransport::json(200, "{}"));
    fake->script("device-session", FakeMemberTransport::json(200, R"({"valid":true})"));
    fake->script("server-allocate",
                 FakeMemberTransport::json(200, alloc::offer({"seoul-02", "seoul-01"})));
    scriptAdmission("seoul-01", 1);
    login();
    fake->clearRecords();
  }

  void TearDown() override {
    std::lock_guard lock(linesMutex);
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << "a log line shows the password";
      for (const auto& ticket : tickets) {
        EXPECT_EQ(line.find(ticket), std::string::npos) << "a log line shows a ticket";
      }
    }
  }

  // Every later "tcp-connect" gets a valid reply for `serverID` with a ticket of its own.
  void scriptAdmission(const std::string& serverID, int seed) {
    tickets.push_back(alloc::ticket(seed));
    fake->script("tcp-connect",
                 FakeMemberTransport::json(200, alloc::admissionReply(serverID, tickets.back())));
  }

  OVMemberService& memberService() override { return *service; }
  void login() { loginAs(kPassword); }

  TaskHandle<Lease> startAdmission(std::string serverID) {
    return spawn(io.get_executor(), [this, serverID]() -> Async<Lease> {
      co_return co_await service->admission(serverID);
    });
  }

  std::string admit(const OVAllocatedTarget& target, Lease* lease = nullptr) {
    auto task = spawn(io.get_executor(), [this, target]() -> Async<Lease> {
      co_return co_await service->admission(target);
    });
    finish(task);
    const std::string result = outcomeOf(task);
    if (result == "ok" && lease) *lease = valueOf(task);
    return result;
  }

  std::vector<FakeMemberTransport::Request> allocations() const {
    return fake->requestsTo("server-allocate");
  }

  std::mutex linesMutex;
  std::vector<std::string> lines;
  std::vector<std::string> tickets;
  LogCaptureSink sink{[this](const LogLine& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line.message);
  }};
  std::shared_ptr<FakeMemberTransport> fake = std::make_shared<FakeMemberTransport>();
  std::shared_ptr<alloc::AllocationTransport> transport =
      std::make_shared<alloc::AllocationTransport>(fake, clock);
  std::shared_ptr<testing::InMemorySecretStore> store =
      std::make_shared<testing::InMemorySecretStore>();
  std::shared_ptr<CredentialVault> vault =
      std::make_shared<CredentialVault>(store, std::string(kService), AppleClientPlatform::macOS);
  std::shared_ptr<OVMemberService> service =
      OVMemberService::make({}, transport, vault, AppleClientPlatform::macOS,
                            OVTrustPolicy::centralHTTPS, AppleOVCapabilities::registrationNodeIDs(),
                            std::make_shared<fixtures::CannedNotices>(), clock);
};

// A vault whose device id takes `delay` seconds on the clock.
class SlowDeviceIDVault final : public LoginVault {
 public:
  SlowDeviceIDVault(std::shared_ptr<LoginVault> inner, Clock& clock)
      : inner_(std::move(inner)), clock_(clock) {}
  Async<std::string> deviceID() override {
    co_await clock_.sleep(delay);
    co_return co_await inner_->deviceID();
  }
  Async<std::optional<MemberCredentials>> savedLogin() override {
    co_return co_await inner_->savedLogin();
  }
  Async<void> saveLogin(MemberCredentials credentials, bool userRequested) override {
    co_await inner_->saveLogin(std::move(credentials), userRequested);
  }
  Async<void> clearLogin() override { co_await inner_->clearLogin(); }

  double delay = 0;

 private:
  std::shared_ptr<LoginVault> inner_;
  Clock& clock_;
};

bool isRequestID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST_F(OVMemberAllocationTest, RequestsShareOneRequestIDAndSendTheSortedTriedServers) {
  fake->enqueue("server-allocate", FakeMemberTransport::json(200, alloc::pending()));
  Target target;
  ASSERT_EQ(allocate(&target, {"tokyo-02", "busan-01"}), "ok");

  const auto sent = allocations();
  ASSERT_EQ(sent.size(), 2u);
  const auto first = JsonReader().parseObject(sent[0].body);
  const auto second = JsonReader().parseObject(sent[1].body);
  EXPECT_TRUE(isRequestID(first.requireString("requestId"))) << first.requireString("requestId");
  EXPECT_EQ(second.requireString("requestId"), first.requireString("requestId"));
  EXPECT_EQ(first.requireStrings("attempted"), (std::vector<std::string>{"busan-01", "tokyo-02"}));
  EXPECT_EQ(first.requireInt64("registrationId"), 41);
  EXPECT_EQ(first.requireString("username"), "member");
  EXPECT_EQ(first.requireString("deviceId"), store->get(kService, "device-id"));
  EXPECT_EQ(transport->timeouts(), (std::vector<double>{2, 2}));

  ASSERT_TRUE(target);
  EXPECT_EQ(show(target), "selected:seoul-02");
  EXPECT_EQ(target->binding.requestId(), first.requireString("requestId"));
  EXPECT_DOUBLE_EQ(target->previousWaitSeconds, 1.0) << "one pause after the pending answer";

  // A new allocation has a request id of its own; a close deadline shortens the time-out.
  ASSERT_EQ(allocate(&target, {}, 1.5), "ok");
  EXPECT_EQ(target->previousWaitSeconds, 0);
  EXPECT_NE(target->binding.requestId(), first.requireString("requestId"));
  EXPECT_EQ(transport->timeouts().back(), 1.5);
}

TEST_F(OVMemberAllocationTest, RefusalsBeforeAnyRequest) {
  Target earlier;
  ASSERT_EQ(allocate(&earlier), "ok");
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
    EXPECT_EQ(allocate(nullptr, row.attempted, row.deadlineIn), row.expected) << row.deadlineIn;
    EXPECT_FALSE(service->busy());
  }
  EXPECT_TRUE(allocations().empty());
  // The refusals after the start emptied the prepared allocations: the earlier target is gone.
  EXPECT_EQ(admit(*earlier), "OVFailure.ticketAlreadyUsed");

  ASSERT_EQ(outcome([this]() -> Async<void> { co_await service->clearSavedLogin(); }), "ok");
  EXPECT_EQ(allocate(), "OVFailure.unavailable");
  EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->admission("seoul-01"); }),
            "OVFailure.unqualifiedServer");
  EXPECT_TRUE(allocations().empty());
}

// While the member's previous connection is released the allocation asks at most 10 times, 1 s
// apart, within 12 s of its start and never past the deadline; then it gives up.
TEST_F(OVMemberAllocationTest, PreviousConnectionRetriesAreBounded) {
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
  for (const auto& row : rows) {
    fake->clearRecords();
    transport->setDelay(row.requestSeconds);
    const double start = clock.now();
    EXPECT_EQ(allocate(nullptr, {}, row.deadlineIn), "OVAllocationFailure.previousPending");
    const auto sent = allocations();
    EXPECT_EQ(sent.size(), row.requests) << row.deadlineIn << " " << row.requestSeconds;
    EXPECT_LT(clock.now() - start, 12);
    for (const auto& request : sent) {
      EXPECT_EQ(alloc::requestIDOf(request.body), alloc::requestIDOf(sent[0].body));
    }
  }
}

TEST_F(OVMemberAllocationTest, AfterAPendingAnswerFailuresPauseInsteadOfFallingBack) {
  for (bool recovery : {false, true}) {
    fake->clearRecords();
    transport->setDelay(0.2);
    fake->enqueue("server-allocate", FakeMemberTransport::json(200, alloc::pending()));
    fake->enqueueFailure("server-allocate", httpFailure(platform::HttpError::Kind::timedOut));
    fake->enqueue("server-allocate", FakeMemberTransport::json(503, alloc::unavailableCode()));
    fake->enqueue("server-allocate", FakeMemberTransport::json(200, alloc::offer({"seoul-01"})));
    Target target;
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
  for (const auto& row : rows) {
    fake->clearRecords();
    fake->enqueue("server-allocate", row.reply);
    const std::string expected =
        "OVAllocationFailure.throttled(" + std::to_string(row.seconds) + ")";
    EXPECT_EQ(allocate(), expected);

    clock.advance(static_cast<double>(row.seconds) - 11.2);
    EXPECT_EQ(allocate(), "OVAllocationFailure.throttled(12)") << "11.2 s left, rounded up";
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
  for (const auto& row : rows) {
    fake->clearRecords();
    if (row.reply) {
      fake->enqueue("server-allocate", *row.reply);
    } else {
      fake->enqueueFailure("server-allocate", row.failure);
    }
    Target target;
    std::string result = allocate(&target, row.attempted, 30, row.recovery);
    if (result == "ok") {
      result = show(target);
      if (target) {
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
  scriptAdmission(target->serverID, 2);
  ASSERT_EQ(admit(*target), "ok");
  const auto body = JsonReader().parseObject(fake->requestsTo("tcp-connect").back().body);
  EXPECT_EQ(body.requireObject("allocation").requireString("mode"), "fallback");
  EXPECT_EQ(body.requireString("serverId"), target->serverID);
}

TEST_F(OVMemberAllocationTest, TargetsAndLeasesAreSingleUse) {
  Target target;
  ASSERT_EQ(allocate(&target), "ok");
  scriptAdmission("seoul-02", 3);
  Lease lease;
  ASSERT_EQ(admit(*target, &lease), "ok");
  ASSERT_EQ(fake->requestsTo("tcp-connect").size(), 1u);
  const auto body = JsonReader().parseObject(fake->requestsTo("tcp-connect")[0].body);
  EXPECT_EQ(body.requireString("serverId"), "seoul-02");
  EXPECT_EQ(body.requireObject("allocation").requireString("mode"), "selected");
  EXPECT_EQ(body.requireObject("allocation").requireString("requestId"),
            target->binding.requestId());
  EXPECT_EQ(admit(*target), "OVFailure.ticketAlreadyUsed");
  EXPECT_EQ(fake->requestsTo("tcp-connect").size(), 1u) << "the second admission sent nothing";

  const OVMaterial material = lease->consume(clock.now());
  EXPECT_EQ(material.serverID, "seoul-02");
  EXPECT_EQ(material.deadline, clock.now() + 60);
  EXPECT_THROW(lease->consume(clock.now()), OVFailure);

  // Only the latest allocation's target can be admitted.
  Target older, newer;
  ASSERT_EQ(allocate(&older), "ok");
  ASSERT_EQ(allocate(&newer), "ok");
  EXPECT_EQ(admit(*older), "OVFailure.ticketAlreadyUsed");
  EXPECT_EQ(admit(*newer), "ok");

  // A discard forgets only the target stored; a tampered target is refused and spends the real
  // one.
  Target kept;
  ASSERT_EQ(allocate(&kept), "ok");
  OVAllocatedTarget other = *kept;
  other.serverID = "seoul-01";
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->discardAllocation(other); }), "ok");
  EXPECT_EQ(admit(*kept), "ok");
  ASSERT_EQ(allocate(&kept), "ok");
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->discardAllocation(*kept); }), "ok");
  EXPECT_EQ(admit(*kept), "OVFailure.ticketAlreadyUsed");
  ASSERT_EQ(allocate(&kept), "ok");
  OVAllocatedTarget longer = *kept;
  longer.previousWaitSeconds = 0.5;
  EXPECT_EQ(admit(longer), "OVFailure.ticketAlreadyUsed");
  EXPECT_EQ(admit(*kept), "OVFailure.ticketAlreadyUsed");

  // A logout drops the prepared target.
  ASSERT_EQ(allocate(&kept), "ok");
  ASSERT_EQ(outcome([this]() -> Async<void> { co_await service->clearSavedLogin(); }), "ok");
  login();
  EXPECT_EQ(admit(*kept), "OVFailure.ticketAlreadyUsed");

  // Plain admissions: no binding, and only for servers of the session.
  fake->clearRecords();
  EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->admission("seoul-02"); }), "ok");
  EXPECT_FALSE(
      JsonReader().parseObject(fake->requestsTo("tcp-connect")[0].body).contains("allocation"));
  EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->admission("seoul-03"); }),
            "OVFailure.unqualifiedServer")
      << "offline, so not a session node";
  EXPECT_EQ(fake->requestsTo("tcp-connect").size(), 1u);
}

// While one guarded operation waits, a login, logout, revocation or allocation is refused as
// unavailable and an admission as an unqualified server; session checks and notices run.
TEST_F(OVMemberAllocationTest, GuardedOperationsRefuseEachOther) {
  for (const std::string holder : {"server-allocate", "tcp-connect", "device-login"}) {
    SCOPED_TRACE(holder);
    Target prepared;
    if (holder == "tcp-connect") {
      ASSERT_EQ(allocate(&prepared), "ok");
    }
    TransportGate gate = fake->holdNext(holder);
    TaskHandle<void> running;
    if (holder == "server-allocate") {
      running = spawn(io.get_executor(), [this]() -> Async<void> {
        co_await service->allocate({}, clock.now() + 30, false);
      });
    } else if (holder == "tcp-connect") {
      running = spawn(io.get_executor(),
                      [this]() -> Async<void> { co_await service->admission("seoul-01"); });
    } else {
      running = spawn(io.get_executor(),
                      [this]() -> Async<void> { co_await service->login("member", kPassword); });
    }
    runUntil([&] { return gate.reached(); });

    EXPECT_EQ(allocate(), "OVFailure.unavailable");
    EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->admission("seoul-02"); }),
              "OVFailure.unqualifiedServer");
    EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->login("member", kPassword); }),
              "OVFailure.unavailable");
    EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->clearSavedLogin(); }),
              "OVFailure.unavailable");
    const RegisteredDevice device{7, "ios", std::nullopt, false};
    const MemberCredentials credentials{"member", kPassword};
    EXPECT_EQ(
        outcome([&]() -> Async<void> { co_await service->revokeDevice(device, credentials); }),
        "OVFailure.unavailable");
    if (prepared) {
      // The prepared target is taken before the refusal, so it is spent.
      EXPECT_EQ(admit(*prepared), "OVFailure.unqualifiedServer");
      EXPECT_EQ(admit(*prepared), "OVFailure.ticketAlreadyUsed");
    }
    EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->notices(0); }), "ok");
    if (holder != "device-login") {
      EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->checkSession(true); }), "ok");
    }

    gate.open();
    finish(running);
    EXPECT_EQ(outcomeOf(running), "ok");
    EXPECT_FALSE(service->busy());
  }
}

TEST_F(OVMemberAllocationTest, ALogoutDuringAnAdmissionIsRefusedAndADiscardEndsIt) {
  TransportGate gate = fake->holdNext("tcp-connect");
  auto admission = startAdmission("seoul-01");
  runUntil([&] { return gate.reached(); });
  EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->clearSavedLogin(); }),
            "OVFailure.unavailable");
  EXPECT_TRUE(fake->requestsTo("device-logout").empty());
  gate.open();
  finish(admission);
  EXPECT_EQ(outcomeOf(admission), "ok");

  // The session ends under a waiting admission: its ticket is dropped, not handed out.
  gate = fake->holdNext("tcp-connect");
  admission = startAdmission("seoul-01");
  runUntil([&] { return gate.reached(); });
  EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->discardRevokedSession(); }), "ok");
  gate.open();
  finish(admission);
  EXPECT_EQ(outcomeOf(admission), "Cancellation");
  EXPECT_FALSE(service->busy());

  // A cancelled caller ends the same way.
  login();
  gate = fake->holdNext("tcp-connect");
  admission = startAdmission("seoul-01");
  runUntil([&] { return gate.reached(); });
  admission.cancel();
  gate.open();
  finish(admission);
  EXPECT_EQ(outcomeOf(admission), "Cancellation");

  // And so does an allocation whose session ends while it waits.
  gate = fake->holdNext("server-allocate");
  auto allocation = startAllocate();
  runUntil([&] { return gate.reached(); });
  EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->discardRevokedSession(); }), "ok");
  gate.open();
  finish(allocation);
  EXPECT_EQ(outcomeOf(allocation), "Cancellation");
}

// Running out of the sequence's time during an allocation reads as the attempt's time-out, which
// the application shows; only a cancelled caller or a changed session reads as a cancellation.
TEST_F(OVMemberAllocationTest, RunningOutOfTimeIsATimeOutNotACancellation) {
  using Kind = platform::HttpError::Kind;
  struct Row {
    std::string name;
    std::optional<MemberHTTPReply> reply;
    std::exception_ptr failure;
    bool recovery;
    std::string expected;
  } rows[] = {
      // Times out at the deadline, falls back to a server, finds no time left for it.
      {"request timed out", std::nullopt, httpFailure(Kind::timedOut), false,
       "OVFailure.connectionAttemptTimedOut"},
      {"unavailable at the deadline", FakeMemberTransport::json(503, alloc::unavailableCode()),
       nullptr, false, "OVFailure.connectionAttemptTimedOut"},
      {"selection after the deadline", FakeMemberTransport::json(200, alloc::offer({"seoul-01"})),
       nullptr, false, "OVFailure.connectionAttemptTimedOut"},
      // In a recovery the transport's own failure is reported.
      {"recovery", std::nullopt, httpFailure(Kind::timedOut), true, "HttpError.timedOut"},
  };
  for (const auto& row : rows) {
    TransportGate gate = fake->holdNext("server-allocate");
    auto task = startAllocate({}, 1.5, row.recovery);
    runUntil([&] { return gate.reached(); });
    EXPECT_EQ(transport->timeouts().back(), 1.5);
    clock.advance(1.5);
    if (row.reply) {
      fake->enqueue("server-allocate", *row.reply);
    } else {
      fake->enqueueFailure("server-allocate", row.failure);
    }
    gate.open();
    finish(task);
    EXPECT_EQ(outcomeOf(task), row.expected) << row.name;
  }

  // Out of time before the first request could go out (a slow keychain).
  auto slowVault = std::make_shared<SlowDeviceIDVault>(vault, clock);
  auto slowService =
      OVMemberService::make({}, transport, slowVault, AppleClientPlatform::macOS,
                            OVTrustPolicy::centralHTTPS, AppleOVCapabilities::registrationNodeIDs(),
                            std::make_shared<fixtures::CannedNotices>(), clock);
  ASSERT_EQ(outcome([&]() -> Async<void> { co_await slowService->login("member", kPassword); }),
            "ok");
  fake->clearRecords();
  slowVault->delay = 2;
  const double deadline = clock.now() + 1.5;
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await slowService->allocate({}, deadline, false); }),
            "OVFailure.connectionAttemptTimedOut");
  EXPECT_TRUE(allocations().empty());

  TransportGate gate = fake->holdNext("server-allocate");
  auto task = startAllocate({}, 1.5);
  runUntil([&] { return gate.reached(); });
  clock.advance(1.5);
  task.cancel();
  gate.open();
  finish(task);
  EXPECT_EQ(outcomeOf(task), "Cancellation");
}

}  // namespace
}  // namespace tesk
