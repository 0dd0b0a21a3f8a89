/*
 * Tests CredentialVault over an InMemorySecretStore that each test can preload, inspect, and make
 * fail item by item. Every coroutine is driven to completion on a local io_context through
 * runAsync. The vault keeps three items under one service name: device-id, saved-login and
 * automatic-login-consent. The tests check that bad stored data is reported as invalidData and
 * left in place, that consent means exactly one byte, that clearing writes consent off before
 * removing the saved login, and that an unavailable store fails every operation. A minimal
 * LoginVault subclass checks the base-class defaults for automatic login.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/LoginVault.hpp"
#include "TeskCore/membership/VaultFailure.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/InMemorySecretStore.hpp"

namespace tesk {
namespace {

using testing::InMemorySecretStore;
using testing::runAsync;

constexpr const char* kService = "test.vault";

// Each test gets its own io_context, store and vault, so no stored item carries over between
// tests. The vault is declared after the store because members are initialised in declaration
// order and the vault is built from the store.
class CredentialVaultTest : public ::testing::Test {
 protected:
  template <class F>
  auto run(F fn) {
    // Returns the coroutine's result or lets its exception propagate; failureOf depends on that
    // propagation to catch VaultFailure.
    return runAsync(io, std::move(fn));
  }

  // The failure kind an operation ends with; fails the test when it ends otherwise.
  template <class F>
  VaultFailure::Kind failureOf(F fn) {
    try {
      run(std::move(fn));
    } catch (const VaultFailure& failure) {
      return failure.kind();
    }
    ADD_FAILURE() << "expected a VaultFailure";
    // The test is already marked failed here; the returned kind only lets the caller's comparison
    // go on.
    return VaultFailure::Kind::unavailable;
  }

  asio::io_context io;
  std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
  CredentialVault vault{store, std::string(kService), AppleClientPlatform::macOS};
};

TEST_F(CredentialVaultTest, EmptyStoreCreatesTheDeviceIDOnceAndReportsNothingSaved) {
  const std::string first =
      run([&]() -> Async<std::string> { co_return co_await vault.deviceID(); });
  // The id is "macos:" plus 36 characters. Those characters are checked only for being lowercase
  // hex digits or hyphens, not for where the hyphens fall.
  ASSERT_EQ(first.size(), 6u + 36u);
  EXPECT_EQ(first.substr(0, 6), "macos:");
  for (char c : first.substr(6))
    EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f')) << first;
  EXPECT_EQ(run([&]() -> Async<std::string> { co_return co_await vault.deviceID(); }), first);
  EXPECT_EQ(store->get(kService, "device-id"), first);

  // A second vault over the same store reads back the stored id instead of creating one, so the id
  // lives in the store, not in the vault object.
  CredentialVault again(store, std::string(kService), AppleClientPlatform::macOS);
  EXPECT_EQ(run([&]() -> Async<std::string> { co_return co_await again.deviceID(); }), first);
  EXPECT_FALSE(run(
      [&]() -> Async<std::optional<MemberCredentials>> { co_return co_await vault.savedLogin(); }));
  EXPECT_FALSE(run([&]() -> Async<bool> { co_return co_await vault.automaticLoginEnabled(); }));
}

TEST_F(CredentialVaultTest, StoredDeviceIDsAreCheckedAndNeverReplaced) {
  struct Case {
    std::string stored;
    bool accepted;
  };
  // Upper- and lowercase hex are both accepted. A different platform prefix, an empty body,
  // missing hyphens, a trailing extra character, a non-hex letter, a final byte that is not a hex
  // digit, and an empty value are all rejected.
  const std::vector<Case> cases = {
      {"macos:E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
      {"macos:e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
      {"ios:e621e1f8-c36c-495a-93fc-0c247a3e6e5f", false},
      {"macos:", false},
      {"macos:e621e1f8c36c495a93fc0c247a3e6e5f", false},
      {"macos:e621e1f8-c36c-495a-93fc-0c247a3e6e5fx", false},
      {"macos:g621e1f8-c36c-495a-93fc-0c247a3e6e5f", false},
      {"macos:e621e1f8-c36c-495a-93fc-0c247a3e6e5\xff", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    store->put(kService, "device-id", c.stored);
    if (c.accepted) {
      EXPECT_EQ(run([&]() -> Async<std::string> { co_return co_await vault.deviceID(); }),
                c.stored);
    } else {
      // Asked twice to show that a rejected id fails again on the next call rather than being
      // replaced by a fresh one.
      EXPECT_EQ(failureOf([&]() -> Async<void> { co_await vault.deviceID(); }),
                VaultFailure::Kind::invalidData);
      EXPECT_EQ(failureOf([&]() -> Async<void> { co_await vault.deviceID(); }),
                VaultFailure::Kind::invalidData);
    }
    // Accepted or not, the stored value is left exactly as written; the vault never overwrites a
    // device id.
    EXPECT_EQ(store->get(kService, "device-id"), c.stored);
  }
}

TEST_F(CredentialVaultTest, OnlyTheSingleByteOneMeansConsent) {
  // Only the single byte 0x01 counts as consent. Two such bytes, an empty value, 0x02, or the
  // character '1' all read as false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string("\x01", 1), true},      {std::string("\x00", 1), false},
      {std::string("\x01\x01", 2), false}, {std::string(), false},
      {std::string("\x02", 1), false},     {std::string("1"), false},
  };
  for (const auto& [bytes, expected] : cases) {
    store->put(kService, "automatic-login-consent", bytes);
    EXPECT_EQ(run([&]() -> Async<bool> { co_return co_await vault.automaticLoginEnabled(); }),
              expected)
        << bytes.size() << " bytes";
  }
  // Setting consent writes exactly one byte, 0x01 or 0x00, the same encoding the reads above
  // accept.
  run([&]() -> Async<void> { co_await vault.setAutomaticLoginEnabled(true); });
  EXPECT_EQ(store->get(kService, "automatic-login-consent"), std::string("\x01", 1));
  run([&]() -> Async<void> { co_await vault.setAutomaticLoginEnabled(false); });
  EXPECT_EQ(store->get(kService, "automatic-login-consent"), std::string("\x00", 1));
}

TEST_F(CredentialVaultTest, SavesOnlyOnRequestAndReadsBack) {
  const MemberCredentials member{"member", "pa\"ss"};
  // Without consent (false) the save is refused as consentRequired. An empty password or an empty
  // username is refused as invalidData, and none of these refusals writes any item.
  EXPECT_EQ(failureOf([&]() -> Async<void> { co_await vault.saveLogin(member, false); }),
            VaultFailure::Kind::consentRequired);
  EXPECT_EQ(failureOf([&]() -> Async<void> {
              MemberCredentials credentials{"member", ""};
              co_await vault.saveLogin(credentials, true);
            }),
            VaultFailure::Kind::invalidData);
  EXPECT_EQ(failureOf([&]() -> Async<void> {
              MemberCredentials credentials{"", "x"};
              co_await vault.saveLogin(credentials, true);
            }),
            VaultFailure::Kind::invalidData);
  EXPECT_EQ(store->itemCount(), 0u);

  // Consent is stored beforehand here, so these saves pass the consent argument true on top of a
  // stored 0x01.
  store->put(kService, "automatic-login-consent", std::string("\x01", 1));
  run([&]() -> Async<void> { co_await vault.saveLogin(member, true); });
  // The stored JSON lists its keys in sorted order and escapes the quote in the password.
  EXPECT_EQ(store->get(kService, "saved-login"), R"({"password":"pa\"ss","username":"member"})");
  const MemberCredentials other{"other", "second"};
  // A second save replaces the first: only one login is kept.
  run([&]() -> Async<void> { co_await vault.saveLogin(other, true); });
  EXPECT_EQ(run([&]() -> Async<std::optional<MemberCredentials>> {
              co_return co_await vault.savedLogin();
            }),
            other);
  // Saving leaves the consent alone.
  EXPECT_EQ(store->get(kService, "automatic-login-consent"), std::string("\x01", 1));
}

TEST_F(CredentialVaultTest, UnreadableSavedLoginsAreInvalidDataAndStayStored) {
  // Rejected in turn: text that is not JSON, a missing password, an empty username, an empty
  // password, a numeric password, and an array. Each stays stored unchanged after the failure.
  for (const std::string stored :
       {"not json", R"({"username":"a"})", R"({"username":"","password":"x"})",
        R"({"username":"a","password":""})", R"({"username":"a","password":1})", "[]"}) {
    SCOPED_TRACE(stored);
    store->put(kService, "saved-login", stored);
    EXPECT_EQ(failureOf([&]() -> Async<void> { co_await vault.savedLogin(); }),
              VaultFailure::Kind::invalidData);
    EXPECT_EQ(store->get(kService, "saved-login"), stored);
  }
  // Unknown keys are ignored as long as both names are non-empty strings.
  store->put(kService, "saved-login", R"({"username":"a","password":"b","extra":true})");
  EXPECT_EQ(run([&]() -> Async<std::optional<MemberCredentials>> {
              co_return co_await vault.savedLogin();
            }),
            (MemberCredentials{"a", "b"}));
}

TEST_F(CredentialVaultTest, ClearTurnsConsentOffFirstAndKeepsTheDeviceID) {
  // Nothing saved: succeeds and leaves the consent byte at 0x00.
  run([&]() -> Async<void> { co_await vault.clearLogin(); });
  EXPECT_EQ(store->get(kService, "automatic-login-consent"), std::string("\x00", 1));

  const std::string id = run([&]() -> Async<std::string> { co_return co_await vault.deviceID(); });
  store->put(kService, "saved-login", R"({"password":"p","username":"u"})");
  store->put(kService, "automatic-login-consent", std::string("\x01", 1));
  // When the consent write fails, clearLogin stops with unavailable before touching the saved
  // login.
  store->failWrites("automatic-login-consent");
  EXPECT_EQ(failureOf([&]() -> Async<void> { co_await vault.clearLogin(); }),
            VaultFailure::Kind::unavailable);
  EXPECT_TRUE(store->get(kService, "saved-login")) << "kept when the consent cannot be written";

  store->failWrites("automatic-login-consent", false);
  // When only the removal fails, consent has already been written off, so a left-over login cannot
  // be used for automatic login.
  store->failRemoves("saved-login");
  EXPECT_EQ(failureOf([&]() -> Async<void> { co_await vault.clearLogin(); }),
            VaultFailure::Kind::unavailable);
  EXPECT_EQ(store->get(kService, "automatic-login-consent"), std::string("\x00", 1));

  store->failRemoves("saved-login", false);
  run([&]() -> Async<void> { co_await vault.clearLogin(); });
  EXPECT_FALSE(store->get(kService, "saved-login"));
  // Clearing removes the login but keeps device-id, so the device keeps the same id after a
  // logout.
  EXPECT_EQ(store->get(kService, "device-id"), id);
}

TEST_F(CredentialVaultTest, AnUnavailableStoreFailsEveryOperationAsUnavailable) {
  // Even deviceID, which would otherwise create an id on an empty store, fails as unavailable; the
  // index in the message tells which operation broke.
  store->setUnavailable(true);
  const std::vector<std::function<Async<void>()>> operations = {
      [&]() -> Async<void> { co_await vault.deviceID(); },
      [&]() -> Async<void> { co_await vault.savedLogin(); },
      [&]() -> Async<void> {
        MemberCredentials credentials{"u", "p"};
        co_await vault.saveLogin(credentials, true);
      },
      [&]() -> Async<void> { co_await vault.clearLogin(); },
      [&]() -> Async<void> { co_await vault.automaticLoginEnabled(); },
      [&]() -> Async<void> { co_await vault.setAutomaticLoginEnabled(true); },
  };
  for (std::size_t i = 0; i < operations.size(); ++i) {
    EXPECT_EQ(failureOf(operations[i]), VaultFailure::Kind::unavailable) << "operation " << i;
  }
}

TEST_F(CredentialVaultTest, DefaultServiceNameFollowsThePlatform) {
  // A nullopt service name makes the vault pick a default by platform; the two expected names
  // differ only in the platform segment. applicationService is a separate constant, not what the
  // default resolves to.
  EXPECT_EQ(CredentialVault(store, std::nullopt, AppleClientPlatform::macOS).service(),
            "brenn.teskvpn.macos.development.credentials");
  EXPECT_EQ(CredentialVault(store, std::nullopt, AppleClientPlatform::ios).service(),
            "brenn.teskvpn.ios.development.credentials");
  EXPECT_STREQ(CredentialVault::applicationService, "brenn.teskvpn.macos.zozorazudi.credentials");
}

TEST_F(CredentialVaultTest, ConcurrentFirstCallsAgreeOnOneDeviceID) {
  // Eight tasks spawned on the same executor all ask an empty store for the id. They must all
  // receive the same value, so interleaving at suspension points creates only one id.
  std::vector<std::string> ids(8);
  run([&]() -> Async<void> {
    std::vector<TaskHandle<void>> tasks;
    for (auto& slot : ids) {
      tasks.push_back(
          spawn(io.get_executor(), [&]() -> Async<void> { slot = co_await vault.deviceID(); }));
    }
    for (auto& t : tasks) co_await t.join();
  });
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
}

// A store without consent handling plays the role through the defaults.
class MinimalVault final : public LoginVault {
 public:
  Async<std::string> deviceID() override { co_return "macos:x"; }
  Async<std::optional<MemberCredentials>> savedLogin() override { co_return std::nullopt; }
  Async<void> saveLogin(MemberCredentials, bool) override { co_return; }
  Async<void> clearLogin() override { co_return; }
};

// MinimalVault overrides only the four core operations, so these calls reach LoginVault's
// defaults: automatic login reads false, turning it off succeeds, and turning it on fails as
// unavailable.
TEST_F(CredentialVaultTest, LoginVaultDefaultsKeepAutomaticLoginOff) {
  MinimalVault minimal;
  EXPECT_FALSE(run([&]() -> Async<bool> { co_return co_await minimal.automaticLoginEnabled(); }));
  run([&]() -> Async<void> { co_await minimal.setAutomaticLoginEnabled(false); });
  EXPECT_EQ(failureOf([&]() -> Async<void> { co_await minimal.setAutomaticLoginEnabled(true); }),
            VaultFailure::Kind::unavailable);
}

}  // namespace
}  // namespace tesk
