// What ends or refuses an allocation's target and lease: each is used once, guarded operations
// refuse each other, a logout during an admission, and running out of time.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "OVMemberAllocationFixture.hpp"
#include "TeskCore/openvpn/OVAllocationFailure.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVTicketLease.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk::testing {
namespace {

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
}  // namespace tesk::testing
