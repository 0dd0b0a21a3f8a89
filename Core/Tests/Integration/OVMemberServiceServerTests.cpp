// The member service over real HTTPS against the fake membership server on loopback.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MemberServiceOverHTTPS.hpp"
#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/membership/OfficialNoticeService.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakeMembershipServer.hpp"
#include "Testing/InMemorySecretStore.hpp"
#include "Testing/MemberServiceFixtures.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::FakeMembershipServer;
using testing::FakeReply;
namespace fixtures = testing::member;

constexpr const char* kService = "test.member.server";
constexpr const char* kPassword = "server-Pa55word!";

// Holds the server's answer on one path until the test opens it.
class ServerGate {
 public:
  // The handler marks the gate reached before it blocks. It then waits at most 20 seconds for
  // open() and returns the fixed reply.
  ServerGate(FakeMembershipServer& server, const std::string& path, FakeReply reply) {
    auto state = state_;
    server.respond(path, [state, reply](const testing::RecordedRequest&) {
      state->reached = true;
      state->opened.wait_for(20s);
      return reply;
    });
  }
  // The exchange lets the promise be set only once, even though both a test and the destructor
  // call open().
  void open() {
    if (!state_->openedOnce.exchange(true)) state_->promise.set_value();
  }
  bool reached() const { return state_->reached; }
  // Releases a handler that may still be held, so the server thread is not left waiting after the
  // test.
  ~ServerGate() { open(); }

 private:
  // Shared with the handler through a shared_ptr copy, so it outlives the gate if the server calls
  // the handler later.
  struct State {
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    std::atomic<bool> reached{false};
    std::atomic<bool> openedOnce{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class OVMemberServiceServerTest : public ::testing::Test {
 protected:
  // Every test starts from the replies of a signed-in member. A test may override single paths
  // afterwards.
  void SetUp() override { fixtures::scriptSignedInMember(server); }

  // The emptiness check keeps the password scan below from passing when nothing was logged at all.
  void TearDown() override {
    std::lock_guard lock(linesMutex);
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << "a log line shows the password";
    }
  }

  // Paths in the order the server received them, which the tests compare as a sequence.
  std::vector<std::string> paths() const {
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) paths.push_back(request.path);
    return paths;
  }
  std::vector<testing::RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<testing::RecordedRequest> matching;
    for (const auto& request : server.requests()) {
      if (request.path == path) matching.push_back(request);
    }
    return matching;
  }

  // Defaults to remembering the login. The first test relies on this when it expects "saved-login"
  // in the store.
  TaskHandle<AccountSession> startLogin(bool remember = true) {
    return spawn(io.get_executor(), [this, remember]() -> Async<AccountSession> {
      co_return co_await service->login("member", kPassword, remember);
    });
  }

  // Drives the io_context one handler at a time, waiting at most 5 ms each, until done() holds or
  // the real-time limit passes. It restarts the context because running out of work leaves it
  // stopped, and a stopped context would run nothing more.
  void runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(5ms);
      if (io.stopped()) io.restart();
    }
    ASSERT_TRUE(done()) << "timed out";
  }

  // Wraps fn in a task, runs the task to its end, and reduces the result to "ok" or the failure's
  // description.
  template <class F>
  std::string outcome(F fn) {
    auto task = spawn(io.get_executor(), [fn]() -> Async<void> { co_await fn(); });
    runUntil([&] { return task.done(); });
    return task.error() ? fixtures::describe(task.error()) : "ok";
  }

  template <class T>
  std::string outcomeOf(const TaskHandle<T>& task) {
    // A task that has not finished reports "running" instead of reading a missing result.
    if (!task.done()) return "running";
    return task.error() ? fixtures::describe(task.error()) : "ok";
  }

  std::mutex linesMutex;
  std::vector<std::string> lines;
  LogCaptureSink sink{[this](const LogLine& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line.message);
  }};
  // The io_context is declared before the service built from it. Unlike the allocation tests, this
  // service runs on the system clock.
  asio::io_context io;
  FakeMembershipServer server;
  testing::MemberServiceOverHTTPS members{server, kService, SystemClock::shared()};
  std::shared_ptr<testing::InMemorySecretStore>& store = members.store;
  std::shared_ptr<OVMemberService>& service = members.service;
};

TEST_F(OVMemberServiceServerTest, LoginSendsDeviceLoginDirectoryAndProfileInOrder) {
  auto task = startLogin();
  runUntil([&] { return task.done(); });
  ASSERT_EQ(outcomeOf(task), "ok");
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"device-login", "server-directory", "account-profile"}));
  // A placeholder that the reading coroutine overwrites. The login's value is awaited inside a
  // second task rather than taken directly.
  AccountSession session("", std::nullopt, std::nullopt);
  auto read = spawn(io.get_executor(), [&]() -> Async<void> { session = co_await task.value(); });
  runUntil([&] { return read.done(); });
  ASSERT_TRUE(session.member);
  EXPECT_EQ(session.member->registrationId, 41);
  EXPECT_EQ(session.member->servers.size(), 2u);
  ASSERT_TRUE(session.profile);
  EXPECT_EQ(session.profile->deviceLimit, 3);
  // Because the login asked to be remembered, it left a saved login in the store.
  EXPECT_TRUE(store->get(kService, "saved-login"));
  const auto directory = JsonReader().parseObject(requestsTo("server-directory")[0].body);
  EXPECT_EQ(directory.requireInt64("registrationId"), 41);
}

TEST_F(OVMemberServiceServerTest,
       GuardedOperationsAreRefusedWhileOneRunsButChecksAndNoticesAreNot) {
  // Holds the device-login reply, so the first login stays in progress for the refusals below.
  ServerGate gate(server, "device-login", FakeReply::json(200, fixtures::loginReply(41)));
  auto first = startLogin();
  runUntil([&] { return gate.reached(); });

  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->login("member", kPassword); }),
            "OVFailure.unavailable");
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->clearSavedLogin(); }),
            "OVFailure.unavailable");
  RegisteredDevice other{7, "ios", std::nullopt, false};
  MemberCredentials credentials{"member", kPassword};
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->revokeDevice(other, credentials); }),
            "OVFailure.unavailable");
  // A notice page goes to the server meanwhile; a session check is answered, not refused.
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->notices(0); }), "ok");
  // While the login is unfinished, the session check reports the device as revoked instead of
  // being refused.
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->checkSession(true); }),
            "MemberFailure.deviceRevoked");

  gate.open();
  runUntil([&] { return first.done(); });
  EXPECT_EQ(outcomeOf(first), "ok");
  EXPECT_EQ(requestsTo("device-login").size(), 1u);
  // The notice page reached the server while the login was still held.
  EXPECT_EQ(requestsTo("notices?offset=0").size(), 1u);

  // Signed in: a session check runs while a logout waits for its reply.
  ServerGate logoutGate(server, "device-logout", FakeReply::json(200, "{}"));
  auto logout =
      spawn(io.get_executor(), [&]() -> Async<void> { co_await service->clearSavedLogin(); });
  runUntil([&] { return logoutGate.reached(); });
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->checkSession(true); }), "ok");
  logoutGate.open();
  runUntil([&] { return logout.done(); });
  EXPECT_EQ(outcomeOf(logout), "ok");
}

TEST_F(OVMemberServiceServerTest, AFailingStepUndoesTheRegistration) {
  // With the directory failing, the login must undo the device registration it already made.
  server.script("server-directory", FakeReply::json(500, R"({"code":"BROKEN"})"));
  auto task = startLogin();
  runUntil([&] { return task.done(); });
  EXPECT_EQ(outcomeOf(task), "MemberFailure.directoryUnavailable");
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"device-login", "server-directory", "device-logout"}));
  // The undoing logout names the registration that device-login returned, registration 41.
  const auto logout = JsonReader().parseObject(requestsTo("device-logout")[0].body);
  EXPECT_EQ(logout.requireInt64("registrationId"), 41);
  EXPECT_FALSE(service->holdsRegistration());
  EXPECT_FALSE(store->get(kService, "saved-login"));
}

TEST_F(OVMemberServiceServerTest, CancellingInTheMiddleOfALoginStillLogsTheNewDeviceOut) {
  ServerGate gate(server, "device-login", FakeReply::json(200, fixtures::loginReply(41)));
  auto task = startLogin();
  runUntil([&] { return gate.reached(); });
  task.cancel();
  // The condition is already true, so this only restarts the io_context and runs nothing.
  runUntil([] { return true; });
  // Opening after the cancel means the device-login reply still arrives. The service then logs
  // that new device out.
  gate.open();
  runUntil([&] { return task.done(); });
  EXPECT_EQ(outcomeOf(task), "Cancellation");
  EXPECT_EQ(paths(), (std::vector<std::string>{"device-login", "device-logout"}));
  EXPECT_FALSE(service->holdsRegistration());
  EXPECT_FALSE(store->get(kService, "saved-login"));
}

// A revoked session discarded while a login waits after its device login: the login logs its
// own registration out and fails as cancelled, so nothing is left registered on the server and a
// later logout has nothing to end.
TEST_F(OVMemberServiceServerTest, ADiscardWhileALoginWaitsLeavesNoRegistrationBehind) {
  // Holds the directory reply, so the login waits after its device login has already registered.
  ServerGate gate(server, "server-directory", FakeReply::json(200, fixtures::directory()));
  auto task = startLogin();
  runUntil([&] { return gate.reached(); });
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->discardRevokedSession(); }), "ok");
  gate.open();
  runUntil([&] { return task.done(); });
  EXPECT_EQ(outcomeOf(task), "Cancellation");
  const auto logouts = requestsTo("device-logout");
  ASSERT_EQ(logouts.size(), 1u);
  const auto body = JsonReader().parseObject(logouts[0].body);
  EXPECT_EQ(body.requireInt64("registrationId"), 41);
  EXPECT_EQ(body.requireString("username"), "member");
  EXPECT_EQ(body.requireString("password"), kPassword);
  EXPECT_FALSE(service->holdsRegistration());
  EXPECT_FALSE(store->get(kService, "saved-login"));

  // With nothing left registered, the later logout sends no request at all.
  server.clearRecords();
  EXPECT_EQ(outcome([&]() -> Async<void> { co_await service->clearSavedLogin(); }), "ok");
  EXPECT_TRUE(paths().empty());
}

}  // namespace
}  // namespace tesk
