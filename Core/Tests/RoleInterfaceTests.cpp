/*
 * Checks which role interfaces each AppService implementation exposes, as found at run time by
 * dynamic_pointer_cast, and pins the default behaviour of the allocation and login-provider
 * interfaces. The membership service is built over a fake transport, an in-memory vault and canned
 * notices, and the trial service shares the same transport, vault and notices. RecordingAllocator
 * overrides only what it must and records the recovery flag of each allocate call. This lets the
 * tests see what flag the inherited defaults pass on and which defaults refuse with an error.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <set>
#include <string>

#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/MemberSessionChecking.hpp"
#include "TeskCore/membership/MemberTrialService.hpp"
#include "TeskCore/membership/OVCentralAllocationProviding.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/membership/PreviewService.hpp"
#include "TeskSupport/Clock.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakeMemberTransport.hpp"
#include "Testing/InMemorySecretStore.hpp"
#include "Testing/MemberServiceFixtures.hpp"

namespace tesk {
namespace {

namespace fixtures = testing::member;

// The application model finds the richer roles of its AppService at run time.
TEST(RoleInterfaceTest, EachServicePlaysItsRoles) {
  auto transport = std::make_shared<testing::FakeMemberTransport>();
  auto vault =
      std::make_shared<CredentialVault>(std::make_shared<testing::InMemorySecretStore>(),
                                        std::string("test.roles"), AppleClientPlatform::macOS);
  auto notices = std::make_shared<fixtures::CannedNotices>();
  std::shared_ptr<AppService> member = OVMemberService::make(
      {}, transport, vault, AppleClientPlatform::macOS, OVTrustPolicy::centralHTTPS,
      AppleOVCapabilities::registrationNodeIDs(), notices, SystemClock::shared());
  std::shared_ptr<AppService> trial =
      std::make_shared<MemberTrialService>(transport, vault, notices);
  std::shared_ptr<AppService> preview = std::make_shared<PreviewService>();

  // The full membership service plays login, session checking and central allocation. The trial
  // service plays only login, and the preview service plays none of the checked roles.
  EXPECT_TRUE(std::dynamic_pointer_cast<MemberLoginProviding>(member));
  EXPECT_TRUE(std::dynamic_pointer_cast<MemberSessionChecking>(member));
  EXPECT_TRUE(std::dynamic_pointer_cast<OVCentralAllocationProviding>(member));
  EXPECT_TRUE(std::dynamic_pointer_cast<MemberLoginProviding>(trial));
  EXPECT_FALSE(std::dynamic_pointer_cast<MemberSessionChecking>(trial));
  EXPECT_FALSE(std::dynamic_pointer_cast<OVAdmissionProviding>(trial));
  EXPECT_FALSE(std::dynamic_pointer_cast<MemberLoginProviding>(preview));
  EXPECT_FALSE(std::dynamic_pointer_cast<MemberSessionChecking>(preview));
}

// An allocation provider that relies on the interface's defaults.
class RecordingAllocator final : public OVCentralAllocationProviding {
 public:
  using OVCentralAllocationProviding::allocate;
  // These overrides return an empty session, page, login or lease; the tests here never call them.
  Async<AccountSession> login(std::string, std::string) override { co_return none(); }
  Async<NoticePage> notices(std::int64_t) override { co_return NoticePage{}; }
  Async<AccountSession> login(std::string, std::string, bool) override { co_return none(); }
  Async<std::optional<MemberCredentials>> savedLogin() override { co_return std::nullopt; }
  Async<void> clearSavedLogin() override { co_return; }
  Async<std::shared_ptr<OVTicketLease>> admission(std::string) override { co_return nullptr; }
  // The one override with behaviour: it records the recovery flag it was given, so a call routed
  // here from a default overload shows which flag that default chose.
  Async<std::optional<OVAllocatedTarget>> allocate(std::set<std::string>, double,
                                                   bool recovery) override {
    recoveries.push_back(recovery);
    co_return std::nullopt;
  }
  Async<std::shared_ptr<OVTicketLease>> admission(OVAllocatedTarget) override { co_return nullptr; }

  std::vector<bool> recoveries;

 private:
  // A session with an empty username and neither of its two optional parts.
  static AccountSession none() { return AccountSession("", std::nullopt, std::nullopt); }
};

TEST(RoleInterfaceTest, AllocationDefaultsAskOutsideARecoveryAndDiscardNothing) {
  asio::io_context io;
  RecordingAllocator allocator;
  testing::runAsync(io, [&]() -> Async<void> {
    std::set<std::string> attempted{"seoul-01"};
    // Called with two arguments, so the base class's default overload runs. The using-declaration
    // brings it into scope, since the three-argument override would otherwise hide it.
    co_await allocator.allocate(attempted, 1000.0);
    auto target = OVAllocatedTarget{"seoul-02", OVAllocationBinding::make("selected", "r1"), 0};
    // The default discard does not go through allocate, so recoveries keeps a single entry, false,
    // from the call above.
    co_await allocator.discardAllocation(target);
  });
  EXPECT_EQ(allocator.recoveries, std::vector<bool>{false});
}

TEST(RoleInterfaceTest, LoginProviderDefaultsRefuseAutomaticLoginAndRevocation) {
  asio::io_context io;
  RecordingAllocator provider;
  // By default no saved login is offered for automatic login.
  EXPECT_FALSE(testing::runAsync(io, [&]() -> Async<std::optional<MemberCredentials>> {
    co_return co_await provider.automaticLogin();
  }));
  // Disabling automatic login succeeds by default; enabling it fails below with
  // VaultFailure.unavailable.
  testing::runAsync(io,
                    [&]() -> Async<void> { co_await provider.setAutomaticLoginEnabled(false); });
  // Turns a run into "ok" or the fixture's name for the thrown error. This relies on runAsync
  // letting the coroutine's exception out to the caller.
  auto outcome = [&](auto fn) {
    try {
      testing::runAsync(io, fn);
      return std::string("ok");
    } catch (...) {
      return fixtures::describe(std::current_exception());
    }
  };
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await provider.setAutomaticLoginEnabled(true); }),
            "VaultFailure.unavailable");
  RegisteredDevice device{7, "ios", std::nullopt, false};
  MemberCredentials credentials{"member", "pw"};
  // Device revocation is refused by default with transportNotVerified.
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await provider.revokeDevice(device, credentials); }),
            "MemberFailure.transportNotVerified");
}

}  // namespace
}  // namespace tesk
