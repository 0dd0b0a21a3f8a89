/*
 * Shared setup for member allocation tests. SetUp scripts the fake member transport's replies,
 * including a two-server allocation offer and one admission for seoul-01, then logs in and clears
 * the records so each test starts signed in. The admission helpers run the service's admission
 * coroutine on the fixture's io executor. TearDown requires at least one log line and that no line
 * contains the password or any scripted ticket.
 */
#include "OVMemberAllocationFixture.hpp"

#include "Testing/AsyncTesting.hpp"

namespace tesk::testing {

std::exception_ptr httpFailure(platform::HttpError::Kind kind) {
  return std::make_exception_ptr(platform::HttpError(kind, "scripted"));
}

std::string show(const Target& target) {
  // An empty target shows as "none", otherwise as mode:serverID.
  if (!target) return "none";
  return target->binding.mode() + ":" + target->serverID;
}
void OVMemberAllocationTest::SetUp() {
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

void OVMemberAllocationTest::TearDown() {
  std::lock_guard lock(linesMutex);
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << "a log line shows the password";
    for (const auto& ticket : tickets) {
      EXPECT_EQ(line.find(ticket), std::string::npos) << "a log line shows a ticket";
    }
  }
}

void OVMemberAllocationTest::scriptAdmission(const std::string& serverID, int seed) {
  // Every ticket is kept so TearDown can search the log lines for it.
  tickets.push_back(alloc::ticket(seed));
  fake->script("tcp-connect",
               FakeMemberTransport::json(200, alloc::admissionReply(serverID, tickets.back())));
}

TaskHandle<Lease> OVMemberAllocationTest::startAdmission(std::string serverID) {
  return spawn(io.get_executor(), [this, serverID]() -> Async<Lease> {
    co_return co_await service->admission(serverID);
  });
}

std::string OVMemberAllocationTest::admit(const OVAllocatedTarget& target, Lease* lease) {
  auto task = spawn(io.get_executor(), [this, target]() -> Async<Lease> {
    co_return co_await service->admission(target);
  });
  finish(task);
  const std::string result = outcomeOf(task);
  // The lease is copied out only on success, and only when the caller passed a place for it.
  if (result == "ok" && lease) *lease = valueOf(task);
  return result;
}

}  // namespace tesk::testing
