// Allocation and admission over real HTTPS against the fake membership server on loopback. The
// service's clock is virtual, so pauses and throttle blocks pass when the test says.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MemberServiceOverHTTPS.hpp"
#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/membership/OfficialNoticeService.hpp"
#include "TeskCore/openvpn/OVAllocationFailure.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVTicketLease.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AllocationFixtures.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakeMembershipServer.hpp"
#include "Testing/InMemorySecretStore.hpp"
#include "Testing/MemberAllocationHarness.hpp"
#include "Testing/MemberServiceFixtures.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::FakeMembershipServer;
using testing::FakeReply;
using testing::RecordedRequest;
namespace fixtures = testing::member;
namespace alloc = testing::allocation;

constexpr const char* kService = "test.member.allocation.server";
constexpr const char* kPassword = "alloc-server-Pa55word!";
using Target = std::optional<OVAllocatedTarget>;
using Lease = std::shared_ptr<OVTicketLease>;

// Answers "server-allocate" from a list of bodies (the last one repeats) with the request's own
// request id; optionally holds each answer until the test opens the gate.
class AllocationScript {
 public:
  explicit AllocationScript(FakeMembershipServer& server) {
    auto state = state_;
    server.respond("server-allocate", [state](const RecordedRequest& request) {
      FakeReply reply;
      {
        std::lock_guard lock(state->mutex);
        // With more than one reply queued, the front one is used and removed; once a single reply
        // is left it answers every later request. For example, with {pending, offer} the first
        // request gets pending, the list shrinks to {offer}, and the second and all later requests
        // get the offer.
        reply = state->replies.size() > 1 ? state->replies.front() : state->replies.back();
        if (state->replies.size() > 1) state->replies.erase(state->replies.begin());
        // Each request is counted under the mutex before any hold, so a test polling arrived()
        // sees it while the handler is still waiting at the gate.
        state->arrived += 1;
      }
      // The wait runs outside the mutex, so set() and arrived() on the test thread are not blocked
      // by a held request. It is bounded to 20 seconds so a gate that is never opened cannot stall
      // the server thread indefinitely.
      if (state->holding) state->opened.wait_for(20s);
      // The canned body gets the request id the client sent. The same reply therefore matches
      // whatever id the service generated for this sequence.
      reply.body = alloc::withRequestID(reply.body, alloc::requestIDOf(request.body));
      return reply;
    });
  }
  // Opening on destruction releases any handler still held, so no server thread is left waiting on
  // the gate when the test ends.
  ~AllocationScript() { open(); }

  // Replaces the whole queue under the lock that the handler takes, so a reply is never picked
  // from a half-replaced list.
  void set(std::vector<FakeReply> replies) {
    std::lock_guard lock(state_->mutex);
    state_->replies = std::move(replies);
  }
  // Affects only requests whose handler reads the flag after it is set. Requests already past that
  // check are not held.
  void hold() { state_->holding = true; }
  void open() {
    // The exchange lets set_value run only once. Both a test and the destructor call open(), and
    // setting a promise a second time throws.
    if (!state_->openedOnce.exchange(true)) state_->promise.set_value();
  }
  int arrived() const {
    std::lock_guard lock(state_->mutex);
    return state_->arrived;
  }

 private:
  // Shared between the test thread and the server's handler through a shared_ptr copied into the
  // handler. It therefore stays alive for as long as either side still uses it.
  struct State {
    std::mutex mutex;
    // With no set() call, every allocation is answered with an offer of seoul-02.
    std::vector<FakeReply> replies{FakeReply::json(200, alloc::offer({"seoul-02"}))};
    int arrived = 0;
    std::atomic<bool> holding{false};
    std::promise<void> promise;
    // A shared_future lets every held request wait on the same single signal.
    std::shared_future<void> opened = promise.get_future().share();
    std::atomic<bool> openedOnce{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class OVMemberAllocationServerTest : public ::testing::Test,
                                     protected testing::MemberAllocationHarness {
 protected:
  // Scripts each endpoint that login and admission reach, signs in, and then clears the records.
  // As a result, each test counts only the requests it makes itself.
  void SetUp() override {
    server.script("device-login", FakeReply::json(200, fixtures::loginReply(41)));
    server.script("server-directory", FakeReply::json(200, fixtures::directory()));
    server.script("account-profile", FakeReply::json(200, fixtures::profile()));
    server.script("device-logout", FakeReply::json(200, "{}"));
    server.script("device-session", FakeReply::json(200, R"({"valid":true})"));
    server.script("tcp-connect",
                  FakeReply::json(200, alloc::admissionReply("seoul-02", alloc::ticket(7))));
    login();
    server.clearRecords();
  }

  // The non-empty check keeps the scan from passing vacuously when nothing was logged. The scan
  // then fails any captured line that carries the password or ticket 7.
  void TearDown() override {
    std::lock_guard lock(linesMutex);
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << "a log line shows the password";
      EXPECT_EQ(line.find(alloc::ticket(7)), std::string::npos) << "a log line shows a ticket";
    }
  }

  OVMemberService& memberService() override { return *service; }
  void login() { loginAs(kPassword); }

  // Runs one admission to completion and returns its outcome text. The lease is written only when
  // the outcome is "ok" and a pointer was given.
  std::string admit(const OVAllocatedTarget& target, Lease* lease = nullptr) {
    auto task = spawn(io.get_executor(), [this, target]() -> Async<Lease> {
      co_return co_await service->admission(target);
    });
    finish(task);
    const std::string result = outcomeOf(task);
    if (result == "ok" && lease) *lease = valueOf(task);
    return result;
  }

  // Keeps the recorded requests for one path in the order the server received them.
  std::vector<RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    for (const auto& request : server.requests()) {
      if (request.path == path) matching.push_back(request);
    }
    return matching;
  }

  // TearDown reads these lines, so the sink appends only under linesMutex.
  std::mutex linesMutex;
  std::vector<std::string> lines;
  LogCaptureSink sink{[this](const LogLine& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line.message);
  }};
  // Declaration order matters here. The server is built before the script and service that hold
  // references to it, and it is destroyed after them. This way the script's destructor opens its
  // gate while the server still exists.
  FakeMembershipServer server;
  AllocationScript allocations{server};
  testing::MemberServiceOverHTTPS members{server, kService, clock};
  std::shared_ptr<OVMemberService>& service = members.service;
};

// Accepts exactly 32 lowercase hexadecimal characters. An uppercase 'A', or a 31-character id, is
// rejected.
bool isRequestID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST_F(OVMemberAllocationServerTest, AllocationAndAdmissionOnTheWire) {
  allocations.set(
      {FakeReply::json(200, alloc::pending()), FakeReply::json(200, alloc::offer({"seoul-02"}))});
  Target target;
  ASSERT_EQ(allocate(&target, {"tokyo-02", "busan-01", "daegu-01"}), "ok");

  // Two requests were sent because the pending answer made the service ask again. The offer
  // arrived on the second request.
  const auto sent = requestsTo("server-allocate");
  ASSERT_EQ(sent.size(), 2u);
  const auto first = JsonReader().parseObject(sent[0].body);
  const std::string requestID = first.requireString("requestId");
  EXPECT_TRUE(isRequestID(requestID)) << requestID;
  // The retry reuses the first request's id rather than generating a new one.
  EXPECT_EQ(JsonReader().parseObject(sent[1].body).requireString("requestId"), requestID);
  // The attempted servers are sent sorted. The input order tokyo-02, busan-01, daegu-01 arrives as
  // busan-01, daegu-01, tokyo-02.
  EXPECT_EQ(first.requireStrings("attempted"),
            (std::vector<std::string>{"busan-01", "daegu-01", "tokyo-02"}));
  EXPECT_EQ(first.requireInt64("registrationId"), 41);
  EXPECT_EQ(first.requireString("password"), kPassword);

  ASSERT_TRUE(target);
  EXPECT_EQ(target->serverID, "seoul-02");
  EXPECT_EQ(target->binding.mode(), "selected");
  EXPECT_EQ(target->binding.requestId(), requestID);
  EXPECT_DOUBLE_EQ(target->previousWaitSeconds, 1.0);

  Lease lease;
  ASSERT_EQ(admit(*target, &lease), "ok");
  const auto connects = requestsTo("tcp-connect");
  ASSERT_EQ(connects.size(), 1u);
  const auto body = JsonReader().parseObject(connects[0].body);
  EXPECT_EQ(body.requireString("serverId"), "seoul-02");
  EXPECT_EQ(body.requireObject("allocation").requireString("mode"), "selected");
  EXPECT_EQ(body.requireObject("allocation").requireString("requestId"), requestID);
  // The lease hands out its material once. A second consume throws OVFailure.
  const OVMaterial material = lease->consume(clock.now());
  EXPECT_EQ(material.serverID, "seoul-02");
  EXPECT_EQ(material.ticket, alloc::ticket(7));
  EXPECT_THROW(lease->consume(clock.now()), OVFailure);

  // Once the ticket is used, a new admission for the same target fails without a second
  // tcp-connect request.
  EXPECT_EQ(admit(*target), "OVFailure.ticketAlreadyUsed");
  EXPECT_EQ(requestsTo("tcp-connect").size(), 1u);

  // The next allocation has a request id of its own.
  ASSERT_EQ(allocate(&target), "ok");
  EXPECT_NE(target->binding.requestId(), requestID);
}

TEST_F(OVMemberAllocationServerTest, AtMostTenRequestsWhileThePreviousConnectionIsReleased) {
  // A single reply that always says pending; the service gives up after ten requests.
  allocations.set({FakeReply::json(200, alloc::pending())});
  EXPECT_EQ(allocate(), "OVAllocationFailure.previousPending");
  EXPECT_EQ(requestsTo("server-allocate").size(), 10u);
}

TEST_F(OVMemberAllocationServerTest, AThrottleBlocksForItsHintAndSurvivesANewLogin) {
  struct Row {
    std::optional<std::string> retryAfter;
    std::int64_t seconds;
  } rows[] = {{"30", 30}, {std::nullopt, 3600}, {"7200", 3600}, {"0", 3600}};
  bool first = true;
  for (const auto& row : rows) {
    server.clearRecords();
    FakeReply refusal = FakeReply::json(429, "");
    if (row.retryAfter) refusal.headers.push_back({"Retry-After", *row.retryAfter});
    allocations.set({refusal, FakeReply::json(200, alloc::offer({"seoul-01"}))});
    EXPECT_EQ(allocate(), "OVAllocationFailure.throttled(" + std::to_string(row.seconds) + ")");
    // This leaves 11.2 seconds of the block, which is reported as 12. For row "30": 30 − 11.2 =
    // 18.8 seconds pass, and 11.2 remain.
    clock.advance(static_cast<double>(row.seconds) - 11.2);
    EXPECT_EQ(allocate(), "OVAllocationFailure.throttled(12)");
    // On the first row only, this checks that an admission still runs during the block. It also
    // checks that the block outlasts a logout and a fresh login.
    if (first) {
      EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->admission("seoul-02"); }),
                "ok");
      ASSERT_EQ(outcome([this]() -> Async<void> { co_await service->clearSavedLogin(); }), "ok");
      login();
      EXPECT_EQ(allocate(), "OVAllocationFailure.throttled(12)");
      first = false;
    }
    // Throughout the block only the first, refused request reached the server.
    EXPECT_EQ(requestsTo("server-allocate").size(), 1u);
    // Advancing 11.3 seconds moves the clock 0.1 seconds past the block, so the next allocation is
    // sent and gets the queued offer.
    clock.advance(11.3);
    EXPECT_EQ(allocate(), "ok");
    EXPECT_EQ(requestsTo("server-allocate").size(), 2u);
  }
}

// The request's time-out follows the sequence's deadline, so a server that does not answer is
// given up on when the deadline comes.
TEST_F(OVMemberAllocationServerTest, AServerThatDoesNotAnswerInTime) {
  // Every allocation reply is held and never released by this test. Each row therefore ends while
  // its request is still outstanding on the server.
  allocations.hold();
  struct Row {
    bool recovery;
    bool deadlinePasses;
    std::string expected;
  } rows[] = {
      {false, false, "fallback:seoul-01"},
      {true, false, "HttpError.timedOut"},
      {false, true, "OVFailure.connectionAttemptTimedOut"},
  };
  for (const auto& row : rows) {
    const int before = allocations.arrived();
    auto task = startAllocate({"seoul-02"}, 0.5, row.recovery);
    // Waiting until this row's request has arrived means the clock advance in the third row
    // happens while that request is in flight.
    runUntil([&] { return allocations.arrived() > before; });
    if (row.deadlinePasses) clock.advance(0.5);
    runUntil([&] { return task.done(); });
    std::string result = outcomeOf(task);
    // A successful result is rendered as mode:serverID, so the first row expects a fallback
    // binding to seoul-01.
    if (result == "ok") {
      const Target target = valueOf(task);
      result = target ? target->binding.mode() + ":" + target->serverID : "none";
    }
    EXPECT_EQ(result, row.expected);
  }
}

TEST_F(OVMemberAllocationServerTest, ALogoutDuringAnAdmission) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reached{0};
  // Counts the arrival and then blocks the admission's reply until the test releases it.
  server.respond("tcp-connect", [&reached, released](const RecordedRequest&) {
    reached += 1;
    released.wait_for(20s);
    return FakeReply::json(200, alloc::admissionReply("seoul-02", alloc::ticket(7)));
  });
  auto admission = spawn(io.get_executor(), [this]() -> Async<Lease> {
    co_return co_await service->admission("seoul-02");
  });
  // From here on the admission is in flight, with its tcp-connect request held on the server.
  runUntil([&] { return reached.load() == 1; });

  // The logout is refused while the admission runs; so is every other guarded operation.
  EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->clearSavedLogin(); }),
            "OVFailure.unavailable");
  EXPECT_EQ(allocate(), "OVFailure.unavailable");
  // Unlike the logout and the allocation, an admission for a different server is reported as
  // unqualifiedServer rather than as unavailable.
  EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->admission("seoul-01"); }),
            "OVFailure.unqualifiedServer");
  // A revoked session discarded meanwhile ends the admission; its ticket is not handed out.
  EXPECT_EQ(outcome([this]() -> Async<void> { co_await service->discardRevokedSession(); }), "ok");
  // The held reply is released only after the discard, so the admission receives its ticket after
  // the session has already been dropped.
  release.set_value();
  finish(admission);
  EXPECT_EQ(outcomeOf(admission), "Cancellation");
  // No device-logout request was sent, and the single held tcp-connect was the only admission
  // request.
  EXPECT_TRUE(requestsTo("device-logout").empty());
  EXPECT_EQ(requestsTo("tcp-connect").size(), 1u);
  EXPECT_FALSE(service->busy());
}

}  // namespace
}  // namespace tesk
