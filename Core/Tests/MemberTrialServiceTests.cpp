/*
 * Drives the trial membership service against a fake transport and an in-memory secret store,
 * shared through a credential vault. Each test logs in or revokes on a spawned task, drains the io
 * context, then reads the task's error, the requests the transport saw and what the store holds.
 * Before each test the fixture saves an ios device id and scripts an account-profile reply.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/MemberTrialService.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakeMemberTransport.hpp"
#include "Testing/InMemorySecretStore.hpp"
#include "Testing/MemberServiceFixtures.hpp"

namespace tesk {
namespace {

using testing::FakeMemberTransport;
namespace fixtures = testing::member;

constexpr const char* kService = "test.trial";

class MemberTrialServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The id's prefix matches the vault's ios platform.
    store->put(kService, "device-id", "ios:e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    transport->script("account-profile", FakeMemberTransport::json(200, fixtures::profile()));
  }

  // How a login ends, with the stages it reported.
  std::string login(std::string username, bool remember,
                    std::vector<MemberLoginStage>* stages = nullptr,
                    std::optional<AccountSession>* session = nullptr) {
    auto task = spawn(io.get_executor(), [&]() -> Async<void> {
      MemberLoginProgress progress;
      if (stages) progress = [stages](MemberLoginStage stage) { stages->push_back(stage); };
      auto result = co_await trial.login(username, "pw", remember, progress);
      if (session) *session = result;
    });
    // Draining runs the login until no work is left; joining afterwards makes the task's error
    // readable, and the result is "ok" or the failure's described name.
    testing::drain(io);
    testing::runAsync(io, [&]() -> Async<void> { co_await task.join(); });
    return task.error() ? fixtures::describe(task.error()) : "ok";
  }

  asio::io_context io;
  std::shared_ptr<FakeMemberTransport> transport = std::make_shared<FakeMemberTransport>();
  std::shared_ptr<testing::InMemorySecretStore> store =
      std::make_shared<testing::InMemorySecretStore>();
  std::shared_ptr<CredentialVault> vault =
      std::make_shared<CredentialVault>(store, std::string(kService), AppleClientPlatform::ios);
  // The service shares its transport and vault with the fixture, so tests read the requests and
  // stored values directly.
  MemberTrialService trial{transport, vault, std::make_shared<fixtures::CannedNotices>()};
};

TEST_F(MemberTrialServiceTest, ChecksTheAccountAloneAndKeepsTheLoginAsTyped) {
  std::vector<MemberLoginStage> stages;
  std::optional<AccountSession> session;
  // The request and the session carry the trimmed name, and only account-profile is called; the
  // session has no member login and is not a preview.
  EXPECT_EQ(login("  member", true, &stages, &session), "ok");
  EXPECT_EQ(transport->paths(), std::vector<std::string>{"account-profile"});
  EXPECT_EQ(JsonReader().parseObject(transport->requests()[0].body).requireString("username"),
            "member");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->username, "member");
  EXPECT_FALSE(session->member);
  EXPECT_FALSE(session->isPreview);
  ASSERT_TRUE(session->profile);
  EXPECT_EQ(stages, std::vector<MemberLoginStage>{MemberLoginStage::authenticating});
  // Saved exactly as passed in, without the user-name rule.
  EXPECT_EQ(store->get(kService, "saved-login"), R"({"password":"pw","username":"  member"})");

  // Logging in without remember deletes the login saved earlier.
  EXPECT_EQ(login("member", false), "ok");
  EXPECT_FALSE(store->get(kService, "saved-login"));
}

TEST_F(MemberTrialServiceTest, TheDefaultProgressLoginReportsAuthenticatingAlsoOnFailure) {
  // A 401 queued ahead of the scripted reply answers this login, which still reports the
  // authenticating stage before it fails.
  transport->enqueue("account-profile", FakeMemberTransport::json(401, "{}"));
  std::vector<MemberLoginStage> stages;
  EXPECT_EQ(login("member", false, &stages), "MemberFailure.invalidCredentials");
  EXPECT_EQ(stages, std::vector<MemberLoginStage>{MemberLoginStage::authenticating});
}

TEST_F(MemberTrialServiceTest, AMacVaultFailsEveryLoginBeforeAnyRequest) {
  auto macStore = std::make_shared<testing::InMemorySecretStore>();
  auto macVault = std::make_shared<CredentialVault>(macStore, std::string(kService),
                                                    AppleClientPlatform::macOS);
  MemberTrialService macTrial(transport, macVault, std::make_shared<fixtures::CannedNotices>());
  // A macOS vault fails with invalidInput on every attempt, and no attempt reaches the transport.
  for (int i = 0; i < 2; ++i) {
    auto task = spawn(io.get_executor(),
                      [&]() -> Async<void> { co_await macTrial.login("member", "pw", true); });
    testing::runAsync(io, [&]() -> Async<void> { co_await task.join(); });
    EXPECT_EQ(fixtures::describe(task.error()), "MemberFailure.invalidInput");
  }
  EXPECT_TRUE(transport->paths().empty());
}

TEST_F(MemberTrialServiceTest, RevocationIsRefusedAndAutomaticLoginFollowsTheVault) {
  RegisteredDevice other{7, "ios", std::nullopt, false};
  MemberCredentials credentials{"member", "pw"};
  // Revocation is refused as transportNotVerified without sending any request.
  auto revoke = spawn(io.get_executor(),
                      [&]() -> Async<void> { co_await trial.revokeDevice(other, credentials); });
  testing::runAsync(io, [&]() -> Async<void> { co_await revoke.join(); });
  EXPECT_EQ(fixtures::describe(revoke.error()), "MemberFailure.transportNotVerified");
  EXPECT_TRUE(transport->paths().empty());

  EXPECT_EQ(login("member", true), "ok");
  auto automatic = [&] {
    return testing::runAsync(io, [&]() -> Async<std::optional<MemberCredentials>> {
      co_return co_await trial.automaticLogin();
    });
  };
  // A saved login alone gives no automatic login; it appears only once enabled, and clearing the
  // saved login ends it while the device id stays.
  EXPECT_FALSE(automatic());
  testing::runAsync(io, [&]() -> Async<void> { co_await trial.setAutomaticLoginEnabled(true); });
  EXPECT_EQ(automatic(), (MemberCredentials{"member", "pw"}));
  testing::runAsync(io, [&]() -> Async<void> { co_await trial.clearSavedLogin(); });
  EXPECT_FALSE(automatic());
  EXPECT_TRUE(store->get(kService, "device-id"));
}

}  // namespace
}  // namespace tesk
