/*
 * Tests the member service's login, logout, session checks, device revocation, automatic login and
 * construction against a fake transport, an in-memory secret store and the system clock. SetUp
 * scripts a successful reply for each request path, and tests enqueue one-off replies or failures
 * ahead of them, or hold a request at a gate to see what runs while it waits. `run` drives one
 * coroutine on the io_context to its end, `outcome` turns that end into "ok" or the failure's
 * description, and `runUntil` steps the context for spawned tasks. TearDown then checks that no
 * captured log line contains the password.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/NoticePage.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/membership/VaultFailure.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakeMemberTransport.hpp"
#include "Testing/InMemorySecretStore.hpp"
#include "Testing/MemberServiceFixtures.hpp"

namespace tesk {
namespace {

using testing::FakeMemberTransport;
using testing::InMemorySecretStore;
using testing::TransportGate;
namespace fixtures = testing::member;

constexpr const char* kService = "test.member";
constexpr const char* kPassword = "s3cret-Pa55word";

class OVMemberServiceTest : public ::testing::Test {
 protected:
  // These replies answer every request to their path unless a test enqueues one ahead; the login
  // reply carries registration 41, which later tests look for in logout and session bodies.
  void SetUp() override {
    transport->script("device-login", FakeMemberTransport::json(200, fixtures::loginReply(41)));
    transport->script("server-directory", FakeMemberTransport::json(200, fixtures::directory()));
    transport->script("account-profile", FakeMemberTransport::json(200, fixtures::profile()));
    transport->script("device-logout", FakeMemberTransport::json(200, "{}"));
    transport->script("device-session", FakeMemberTransport::json(200, R"({"valid":true})"));
    transport->script("device-revoke-selected",
                      FakeMemberTransport::json(200, R"({"revoked":true})"));
  }

  // Takes the sink's lock, then fails the test for each line that contains the password anywhere.
  void TearDown() override {
    std::lock_guard lock(linesMutex);
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << "a log line shows the password";
    }
  }

  template <class F>
  auto run(F fn) {
    // Waits until `fn`'s coroutine finishes on `io` and returns its result; a failure comes out as
    // an exception, which `outcome` catches.
    return testing::runAsync(io, std::move(fn));
  }

  // Results travel as optionals: the test runner needs a default-constructible result.
  AccountSession login(bool remember = false, std::string username = "member") {
    return *run([this, remember, username]() -> Async<std::optional<AccountSession>> {
      co_return co_await service->login(username, kPassword, remember);
    });
  }

  TaskHandle<AccountSession> startLogin(bool remember = false,
                                        std::vector<MemberLoginStage>* stages = nullptr) {
    // Spawned rather than awaited, so a test can step `io`, hold a request at a gate and act on
    // the service while the login waits.
    return spawn(io.get_executor(), [this, remember, stages]() -> Async<AccountSession> {
      MemberLoginProgress progress;
      // Progress stays empty unless `stages` is given; each reported stage is then appended in
      // order.
      if (stages) progress = [stages](MemberLoginStage stage) { stages->push_back(stage); };
      co_return co_await service->login("member", kPassword, remember, progress);
    });
  }

  // Runs the executor until `done` holds (or a few seconds passed).
  void runUntil(const std::function<bool()>& done) {
    // The limit is wall time, not virtual time: a task that never finishes fails the assertion
    // after 5 s instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(5));
      // A context that runs out of work stops, and run_one_for then returns at once, so restarting
      // it lets work queued later, such as after a gate opens, still run.
      if (io.stopped()) io.restart();
    }
    ASSERT_TRUE(done()) << "timed out";
  }

  // How an operation ended: "ok" or the failure's kind.
  template <class F>
  std::string outcome(F fn) {
    try {
      run([fn]() -> Async<void> { co_await fn(); });
      return "ok";
    } catch (...) {
      return fixtures::describe(std::current_exception());
    }
  }

  template <class T>
  std::string outcomeOf(const TaskHandle<T>& task) {
    // An unfinished task reads "running", so a test that expects "ok" fails instead of reading an
    // unset result.
    if (!task.done()) return "running";
    return task.error() ? fixtures::describe(task.error()) : "ok";
  }

  // The saved login as stored, or empty when none is kept.
  std::optional<std::string> saved() const { return store->get(kService, "saved-login"); }
  std::optional<std::string> consent() const {
    // The consent as stored; tests compare it with a one-byte string.
    return store->get(kService, "automatic-login-consent");
  }

  asio::io_context io;
  std::mutex linesMutex;
  std::vector<std::string> lines;
  LogCaptureSink sink{[this](const LogLine& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line.message);
  }};
  std::shared_ptr<FakeMemberTransport> transport = std::make_shared<FakeMemberTransport>();
  std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
  std::shared_ptr<CredentialVault> vault =
      std::make_shared<CredentialVault>(store, std::string(kService), AppleClientPlatform::macOS);
  std::shared_ptr<fixtures::CannedNotices> notices = std::make_shared<fixtures::CannedNotices>();
  // Declared after `transport`, `vault` and `notices`, because members are built in declaration
  // order and the service takes all three; `vault` in turn needs `store`.
  std::shared_ptr<OVMemberService> service = OVMemberService::make(
      {}, transport, vault, AppleClientPlatform::macOS, OVTrustPolicy::centralHTTPS,
      AppleOVCapabilities::registrationNodeIDs(), notices, SystemClock::shared());
};

TEST_F(OVMemberServiceTest, LoginRegistersLoadsTheDirectoryAndProfileInOrder) {
  std::vector<MemberLoginStage> stages;
  // Remembering is on, so a saved login must appear at the end.
  auto task = startLogin(true, &stages);
  runUntil([&] { return task.done(); });
  const AccountSession session =
      *run([&]() -> Async<std::optional<AccountSession>> { co_return co_await task.value(); });

  EXPECT_EQ(transport->paths(),
            (std::vector<std::string>{"device-login", "server-directory", "account-profile"}));
  // Only two stages are reported: the profile request that follows the directory reports none.
  EXPECT_EQ(stages, (std::vector<MemberLoginStage>{MemberLoginStage::authenticating,
                                                   MemberLoginStage::loadingDirectory}));
  EXPECT_EQ(session.username, "member");
  EXPECT_FALSE(session.isPreview);
  ASSERT_TRUE(session.member);
  ASSERT_TRUE(session.profile);
  EXPECT_EQ(session.member->registrationId, 41);
  // The servers come from the directory (offline ones left out), not from the login reply.
  std::vector<std::string> ids;
  for (const auto& server : session.member->servers) ids.push_back(server.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"seoul-01", "seoul-02"}));
  EXPECT_EQ(session.member->tcpServers, ids);
  EXPECT_EQ(session.member->selectedServerId, "seoul-02");
  EXPECT_EQ(session.member->servers[0].endpoint, "198.51.100.1");
  EXPECT_EQ(session.member->servers[0].ports, std::vector<std::int64_t>{443});
  EXPECT_EQ(session.member->servers[0].protocols, std::vector<std::string>{"openvpn"});
  EXPECT_EQ(service->sessionNodes().size(), 2u);

  // The device login declared the application's nodes and this device.
  const auto body = JsonReader().parseObject(transport->requestsTo("device-login")[0].body);
  // The declared nodes are exactly the application's registration node ids handed to make.
  EXPECT_EQ(body.requireStrings("supportedTransportNodes"),
            AppleOVCapabilities::registrationNodeIDs());
  EXPECT_EQ(body.requireString("platform"), "macos");
  EXPECT_EQ(body.requireString("deviceId"), store->get(kService, "device-id"));
  // With remembering on, the credentials are stored as this exact JSON text, keys in the order
  // shown.
  EXPECT_EQ(saved(), R"({"password":")" + std::string(kPassword) + R"(","username":"member"})");
}

TEST_F(OVMemberServiceTest, SelectedServerFallsBackToTheFirstUsableOne) {
  transport->script("device-login",
                    FakeMemberTransport::json(200, fixtures::loginReply(41, "seoul-03")));
  EXPECT_EQ(login().member->selectedServerId, "seoul-01") << "seoul-03 is offline";
  transport->script("device-login",
                    FakeMemberTransport::json(200, fixtures::loginReply(42, std::nullopt)));
  // With no selection in the reply the first usable server is chosen too.
  EXPECT_EQ(login().member->selectedServerId, "seoul-01");
}

TEST_F(OVMemberServiceTest, RememberingSavesTheRuledNameAndAPlainLoginForgetsIt) {
  run([&]() -> Async<std::optional<AccountSession>> {
    // The name is saved trimmed: the leading spaces and the trailing newline are gone.
    co_return co_await service->login("  member\n", kPassword, true);
  });
  EXPECT_EQ(JsonReader().parseObject(*saved()).requireString("username"), "member");
  // A one-byte value is stored first, so the check below shows the plain login writing over it.
  store->put(kService, "automatic-login-consent", std::string("\x01", 1));
  run([&]() -> Async<std::optional<AccountSession>> {
    co_return co_await service->login("member", kPassword);
  });
  // A login without remembering deletes the saved login left by the one above and stores a single
  // zero byte as consent.
  EXPECT_FALSE(saved());
  EXPECT_EQ(consent(), std::string("\x00", 1));
}

// A failed profile request leaves the session without a profile but signed in: the registration
// stays and no logout is sent.
TEST_F(OVMemberServiceTest, AProfileFailureStillSignsIn) {
  transport->enqueue("account-profile", FakeMemberTransport::json(500, ""));
  const AccountSession session = login();
  EXPECT_FALSE(session.profile);
  EXPECT_TRUE(service->holdsRegistration());
  EXPECT_TRUE(transport->requestsTo("device-logout").empty());
}

TEST_F(OVMemberServiceTest, GuardedOperationsAreRefusedWhileALoginWaits) {
  TransportGate gate = transport->holdNext("device-login");
  auto first = startLogin();
  runUntil([&] { return gate.reached(); });

  std::vector<MemberLoginStage> stages;
  auto second = startLogin(false, &stages);
  runUntil([&] { return second.done(); });
  EXPECT_EQ(outcomeOf(second), "OVFailure.unavailable");
  // The refused login still reported its first stage before the guard refused it.
  EXPECT_EQ(stages, std::vector<MemberLoginStage>{MemberLoginStage::authenticating});
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->clearSavedLogin(); }),
            "OVFailure.unavailable");
  RegisteredDevice other{7, "ios", std::nullopt, false};
  MemberCredentials credentials{"member", kPassword};
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->revokeDevice(other, credentials); }),
            "OVFailure.unavailable");
  // Not guarded: notice pages and saved-login queries.
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->notices(0); }), "ok");
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->savedLogin(); }), "ok");
  // Nothing past the first device login went out: the refusals sent no request and the unguarded
  // calls needed none.
  EXPECT_EQ(transport->paths(), std::vector<std::string>{"device-login"});

  gate.open();
  runUntil([&] { return first.done(); });
  EXPECT_EQ(outcomeOf(first), "ok");
  // Once the held login ends, the guard is free again.
  EXPECT_FALSE(service->busy());
}

TEST_F(OVMemberServiceTest, SessionChecksRunWhileAGuardedOperationWaits) {
  login();
  // The held logout keeps the guard taken while the session check below runs.
  TransportGate gate = transport->holdNext("device-logout");
  auto logout =
      spawn(io.get_executor(), [&]() -> Async<void> { co_await service->clearSavedLogin(); });
  runUntil([&] { return gate.reached(); });
  // The check's reply arrives before the logout ends: it reports validity.
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->checkSession(true); }), "ok");
  gate.open();
  runUntil([&] { return logout.done(); });
  EXPECT_EQ(outcomeOf(logout), "ok");
}

// One way for a remembered login to fail after its device login: `arrange` sets it up on the
// transport or the store, and `failure` is the description expected.
struct UndoCase {
  const char* name;
  std::function<void(FakeMemberTransport&, InMemorySecretStore&)> arrange;
  const char* failure;
};

TEST_F(OVMemberServiceTest, AFailingStepUndoesTheRegistration) {
  const std::vector<UndoCase> cases = {
      {"directory refused",
       [](FakeMemberTransport& t, InMemorySecretStore&) {
         t.enqueue("server-directory", FakeMemberTransport::json(500, ""));
       },
       "MemberFailure.directoryUnavailable"},
      {"every server offline",
       [](FakeMemberTransport& t, InMemorySecretStore&) {
         t.enqueue("server-directory",
                   FakeMemberTransport::json(200, fixtures::directory(/*allOffline=*/true)));
       },
       "MemberFailure.noAvailableServers"},
      {"remembering fails",
       [](FakeMemberTransport&, InMemorySecretStore& s) { s.failWrites("saved-login"); },
       "VaultFailure.unavailable"},
      {"profile request cancelled",
       [](FakeMemberTransport& t, InMemorySecretStore&) {
         t.enqueueFailure("account-profile", std::make_exception_ptr(CancellationError()));
       },
       "Cancellation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->clearRecords();
    // An older saved login and consent are put in first, so the checks below show the failed login
    // clearing them, not just writing nothing.
    store->put(kService, "saved-login", R"({"password":"old","username":"old"})");
    store->put(kService, "automatic-login-consent", std::string("\x01", 1));
    c.arrange(*transport, *store);
    // The login remembers, so the saved-login write is among its steps.
    EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->login("member", kPassword, true); }),
              c.failure);
    // Lifts the write refusal of the "remembering fails" case so it cannot carry into the next
    // case.
    store->failWrites("saved-login", false);
    const auto logouts = transport->requestsTo("device-logout");
    ASSERT_EQ(logouts.size(), 1u);
    // The undo logs out the registration the login had just made, 41 from the scripted reply.
    EXPECT_EQ(JsonReader().parseObject(logouts[0].body).requireInt64("registrationId"), 41);
    EXPECT_FALSE(service->holdsRegistration());
    EXPECT_FALSE(service->busy());
    // Both the new and the older saved login are gone, and consent holds a single zero byte.
    EXPECT_FALSE(saved());
    EXPECT_EQ(consent(), std::string("\x00", 1));
  }
}

TEST_F(OVMemberServiceTest, AnUndoThatCannotReachTheServerKeepsTheRegistrationForLater) {
  // The directory failure starts an undo, and the logout it sends fails with 503.
  transport->enqueue("server-directory", FakeMemberTransport::json(500, ""));
  transport->enqueue("device-logout", FakeMemberTransport::json(503, ""));
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->login("member", kPassword); }),
            "OVFailure.cleanupFailed");
  // The unreachable undo keeps the registration so it can be ended later.
  EXPECT_TRUE(service->holdsRegistration());

  // The next login first ends that registration, then registers again.
  transport->clearRecords();
  transport->script("device-login", FakeMemberTransport::json(200, fixtures::loginReply(52)));
  login();
  EXPECT_EQ(transport->paths(), (std::vector<std::string>{"device-logout", "device-login",
                                                          "server-directory", "account-profile"}));
  // The first request ends the kept registration 41, not the new one, which the scripted reply
  // numbers 52.
  EXPECT_EQ(JsonReader().parseObject(transport->requests()[0].body).requireInt64("registrationId"),
            41);
}

TEST_F(OVMemberServiceTest, LoginWhileSignedInEndsTheHeldRegistrationFirst) {
  login(true);
  transport->clearRecords();
  // The logout that a new login sends first fails with 500.
  transport->enqueue("device-logout", FakeMemberTransport::json(500, ""));
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->login("member", kPassword); }),
            "OVFailure.cleanupFailed");
  // The login stops at that logout and never registers again.
  EXPECT_EQ(transport->paths(), std::vector<std::string>{"device-logout"});
  EXPECT_TRUE(saved()) << "the saved login stays when the held registration cannot be ended";

  transport->clearRecords();
  // With the logout answered by the scripted success again, the next login ends the held
  // registration and then registers.
  login();
  EXPECT_EQ(transport->paths(), (std::vector<std::string>{"device-logout", "device-login",
                                                          "server-directory", "account-profile"}));
}

TEST_F(OVMemberServiceTest, CancellingALoginStillLogsTheNewDeviceOut) {
  TransportGate gate = transport->holdNext("device-login");
  auto task = startLogin(true);
  runUntil([&] { return gate.reached(); });
  // Cancelled while the device login is held; the request itself still completes once the gate
  // opens.
  task.cancel();
  testing::drain(io);  // the cancellation reaches the task; the device login still waits
  gate.open();
  runUntil([&] { return task.done(); });
  EXPECT_EQ(outcomeOf(task), "Cancellation");
  // The registration the held request made is logged out right after it, and the task ends as
  // cancelled.
  EXPECT_EQ(transport->paths(), (std::vector<std::string>{"device-login", "device-logout"}));
  EXPECT_FALSE(service->holdsRegistration());
  // Remembering was asked for, yet nothing is saved.
  EXPECT_FALSE(saved());
}

// A discard of a revoked session while the login waits after its device login: the login must
// not commit a registration the service holds no credentials for; it logs its own registration
// out and fails as cancelled, and a later logout has nothing left to end.
TEST_F(OVMemberServiceTest, ADiscardWhileALoginWaitsMakesTheLoginUndoItself) {
  // The login is held at each of its three requests in turn, and the discard lands while it waits.
  for (const std::string held : {"device-login", "server-directory", "account-profile"}) {
    SCOPED_TRACE(held);
    transport->clearRecords();
    TransportGate gate = transport->holdNext(held);
    auto task = startLogin(true);
    runUntil([&] { return gate.reached(); });
    EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->discardRevokedSession(); }), "ok");
    gate.open();
    runUntil([&] { return task.done(); });
    EXPECT_EQ(outcomeOf(task), "Cancellation");

    const auto logouts = transport->requestsTo("device-logout");
    ASSERT_EQ(logouts.size(), 1u);
    const auto body = JsonReader().parseObject(logouts[0].body);
    // The logout carries the login's own username and password along with registration 41.
    EXPECT_EQ(body.requireInt64("registrationId"), 41);
    EXPECT_EQ(body.requireString("username"), "member");
    EXPECT_EQ(body.requireString("password"), kPassword);
    EXPECT_FALSE(service->holdsRegistration());
    EXPECT_FALSE(saved());

    transport->clearRecords();
    EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->clearSavedLogin(); }), "ok");
    // The undo left nothing to end, so this logout sends no request.
    EXPECT_TRUE(transport->requestsTo("device-logout").empty());
  }
}

TEST_F(OVMemberServiceTest, SessionChecks) {
  // Signed out, a check fails as a revoked device.
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->checkSession(true); }),
            "MemberFailure.deviceRevoked");
  login();
  // The flag passed here is sent as userActive; a valid reply makes the check return true.
  EXPECT_TRUE(run([&]() -> Async<bool> { co_return co_await service->checkSession(false); }));
  const auto body = JsonReader().parseObject(transport->requestsTo("device-session")[0].body);
  EXPECT_FALSE(body.requireBool("userActive"));
  EXPECT_EQ(body.requireInt64("registrationId"), 41);
  transport->enqueue("device-session", FakeMemberTransport::json(200, R"({"valid":false})"));
  // A reply of valid:false returns false rather than failing.
  EXPECT_FALSE(run([&]() -> Async<bool> { co_return co_await service->checkSession(true); }));
  transport->enqueue("device-session",
                     FakeMemberTransport::json(403, R"({"code":"DEVICE_REVOKED"})"));
  // A 403 with the revoked code fails the check instead.
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->checkSession(true); }),
            "MemberFailure.deviceRevoked");

  // A reply that arrives after the session ended reports nothing about the old session.
  TransportGate gate = transport->holdNext("device-session");
  auto check = spawn(io.get_executor(),
                     [&]() -> Async<bool> { co_return co_await service->checkSession(true); });
  runUntil([&] { return gate.reached(); });
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->clearSavedLogin(); }), "ok");
  gate.open();
  runUntil([&] { return check.done(); });
  // The logout ran while the check was held, so the check ends as cancelled.
  EXPECT_EQ(outcomeOf(check), "Cancellation");
}

TEST_F(OVMemberServiceTest, Logout) {
  // Not signed in: sends nothing, clears the saved login, succeeds.
  store->put(kService, "saved-login", R"({"password":"p","username":"u"})");
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->clearSavedLogin(); }), "ok");
  EXPECT_TRUE(transport->paths().empty());
  EXPECT_FALSE(saved());

  login(true);
  // Turns automatic login on, so the consent reset below is visible.
  run([&]() -> Async<void> { co_await service->setAutomaticLoginEnabled(true); });
  transport->enqueue("device-logout", FakeMemberTransport::json(500, ""));
  // A logout the server refuses with 500 fails as service unavailable.
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->clearSavedLogin(); }),
            "MemberFailure.serviceUnavailable");
  EXPECT_TRUE(service->holdsRegistration());
  // The saved login went first: the member is not signed back in at the next launch.
  EXPECT_FALSE(saved());
  // The consent is reset to a single zero byte along with the saved login.
  EXPECT_EQ(consent(), std::string(1, '\0'));
  // A second logout, now answered by the scripted success, ends the registration and empties the
  // session nodes.
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->clearSavedLogin(); }), "ok");
  EXPECT_FALSE(service->holdsRegistration());
  EXPECT_FALSE(saved());
  EXPECT_TRUE(service->sessionNodes().empty());
}

TEST_F(OVMemberServiceTest, Revocation) {
  MemberCredentials credentials{"member", kPassword};
  RegisteredDevice current{3, "macos", std::nullopt, true};
  // The current device cannot be revoked, and the refusal sends nothing.
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->revokeDevice(current, credentials); }),
            "MemberFailure.currentDevice");
  EXPECT_TRUE(transport->paths().empty());
  RegisteredDevice other{7, "ios", std::nullopt, false};
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->revokeDevice(other, credentials); }),
            "ok");
  const auto body =
      JsonReader().parseObject(transport->requestsTo("device-revoke-selected")[0].body);
  // Another device is revoked by its registration id, 7, with the confirmation flag set.
  EXPECT_EQ(body.requireInt64("targetRegistrationId"), 7);
  EXPECT_TRUE(body.requireBool("confirmed"));

  login();
  // Signed in, the same revocation is refused as unavailable.
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->revokeDevice(other, credentials); }),
            "OVFailure.unavailable");
}

TEST_F(OVMemberServiceTest, VaultFailuresAndForeignDeviceIDsStopOperationsBeforeAnyRequest) {
  // A device id whose prefix names another platform than the service's macOS is refused as invalid
  // data.
  store->put(kService, "device-id", "ios:e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->login("member", kPassword); }),
            "VaultFailure.invalidData");
  // With the store unavailable the login fails at the vault.
  store->setUnavailable(true);
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->login("member", kPassword); }),
            "VaultFailure.unavailable");
  // Both failures stopped before any request and left the guard free.
  EXPECT_TRUE(transport->paths().empty());
  EXPECT_FALSE(service->busy());
}

TEST_F(OVMemberServiceTest, ConstructionChecks) {
  // A node with or without a pin; the pin is 64 characters when present.
  auto node = [](std::string id, bool pinned) {
    return QualifiedOVNode::make(
        std::move(id), "198.51.100.9", 443, "vpn.example",
        pinned ? std::optional<std::string>(std::string(64, 'a')) : std::nullopt);
  };
  auto make = [&](std::vector<QualifiedOVNode> nodes, OVTrustPolicy policy,
                  std::optional<std::vector<std::string>> ids) -> std::string {
    try {
      OVMemberService::make(std::move(nodes), transport, vault, AppleClientPlatform::macOS, policy,
                            std::move(ids), notices, SystemClock::shared());
      return "ok";
    } catch (...) {
      return fixtures::describe(std::current_exception());
    }
  };
  std::vector<QualifiedOVNode> many;
  // 257 pinned nodes with distinct ids.
  for (int i = 0; i < 257; ++i) many.push_back(node("n" + std::to_string(i), true));
  const auto apps = AppleOVCapabilities::registrationNodeIDs();
  // Central HTTPS with no nodes and the application's ids is the accepted baseline.
  EXPECT_EQ(make({}, OVTrustPolicy::centralHTTPS, apps), "ok");
  // Under independent pins only the row with one pinned node and no registration ids is accepted;
  // the refused rows differ from it by node count, duplicate ids, no nodes or an unpinned node,
  // and most also pass ids.
  EXPECT_EQ(make(many, OVTrustPolicy::independentPins, apps), "MemberFailure.transportNotVerified");
  EXPECT_EQ(make({node("a", true), node("a", true)}, OVTrustPolicy::independentPins, std::nullopt),
            "MemberFailure.transportNotVerified");
  EXPECT_EQ(make({}, OVTrustPolicy::independentPins, apps), "MemberFailure.transportNotVerified");
  EXPECT_EQ(make({node("a", false)}, OVTrustPolicy::independentPins, apps),
            "MemberFailure.transportNotVerified");
  EXPECT_EQ(make({node("a", true)}, OVTrustPolicy::independentPins, std::nullopt), "ok");
  // Under central HTTPS the registration ids must be given, non-empty and without duplicates; a
  // 129-character id is refused as well.
  EXPECT_EQ(make({}, OVTrustPolicy::centralHTTPS, std::nullopt), "MemberFailure.invalidInput");
  EXPECT_EQ(make({}, OVTrustPolicy::centralHTTPS, std::vector<std::string>{}),
            "MemberFailure.invalidInput");
  EXPECT_EQ(make({}, OVTrustPolicy::centralHTTPS, std::vector<std::string>{"a", "a"}),
            "MemberFailure.invalidInput");
  EXPECT_EQ(make({}, OVTrustPolicy::centralHTTPS, std::vector<std::string>{std::string(129, 'a')}),
            "MemberFailure.invalidInput");
}

TEST_F(OVMemberServiceTest, AutomaticLoginFollowsTheConsent) {
  // Signed out, there is nothing to log in with.
  EXPECT_FALSE(run([&]() -> Async<std::optional<MemberCredentials>> {
    co_return co_await service->automaticLogin();
  }));
  login(true);
  // A remembered login without consent still gives nothing.
  EXPECT_FALSE(run([&]() -> Async<std::optional<MemberCredentials>> {
    co_return co_await service->automaticLogin();
  }));
  run([&]() -> Async<void> { co_await service->setAutomaticLoginEnabled(true); });
  // Once enabled, the saved credentials come back unchanged.
  EXPECT_EQ(run([&]() -> Async<std::optional<MemberCredentials>> {
              co_return co_await service->automaticLogin();
            }),
            (MemberCredentials{"member", kPassword}));
}

}  // namespace
}  // namespace tesk

namespace tesk {
namespace {

// A pinned service lists only the directory servers whose id matches a pinned node, and declares
// only those nodes in its device login.
TEST_F(OVMemberServiceTest, PinnedNodesListOnlyTheDirectoryServersThatMatchThem) {
  const auto pin = std::string(64, 'b');
  auto pinned = QualifiedOVNode::make("seoul-02", "198.51.100.2", 443, "seoul-02.vpn.example", pin);
  auto pinnedService = OVMemberService::make({pinned}, transport, vault, AppleClientPlatform::macOS,
                                             OVTrustPolicy::independentPins, std::nullopt, notices,
                                             SystemClock::shared());
  auto session = *run([&]() -> Async<std::optional<AccountSession>> {
    co_return co_await pinnedService->login("member", kPassword);
  });
  ASSERT_TRUE(session.member);
  ASSERT_EQ(session.member->servers.size(), 1u);
  EXPECT_EQ(session.member->servers[0].id, "seoul-02");
  // The session nodes are exactly the pinned node given to make.
  EXPECT_EQ(pinnedService->sessionNodes(), std::vector<QualifiedOVNode>{pinned});
  const auto body = JsonReader().parseObject(transport->requestsTo("device-login")[0].body);
  EXPECT_EQ(body.requireStrings("supportedTransportNodes"), std::vector<std::string>{"seoul-02"});

  // A pin that matches no directory entry leaves no usable server: the login undoes itself.
  auto stray = QualifiedOVNode::make("seoul-09", "198.51.100.9", 443, "seoul-09.vpn.example", pin);
  auto strayService = OVMemberService::make({stray}, transport, vault, AppleClientPlatform::macOS,
                                            OVTrustPolicy::independentPins, std::nullopt, notices,
                                            SystemClock::shared());
  transport->clearRecords();
  // The refusal comes after the device login, so exactly one logout undoes it and no registration
  // is held.
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await strayService->login("member", kPassword); }),
            "MemberFailure.transportNotVerified");
  EXPECT_EQ(transport->requestsTo("device-logout").size(), 1u);
  EXPECT_FALSE(strayService->holdsRegistration());
}

}  // namespace
}  // namespace tesk
