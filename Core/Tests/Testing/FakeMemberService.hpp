// Scripted membership services for application-model tests: every role with per-call outcomes,
// delays and gates on a VirtualClock, and a call log; and a service that plays only AppService.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "TeskCore/membership/MemberSessionChecking.hpp"
#include "TeskCore/membership/OVCentralAllocationProviding.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk::testing {

// A barrier the test opens. Waiters resume on their own executor once it is open; a cancellable
// wait also ends, with CancellationError, when its task is cancelled.
class FakeGate {
 public:
  FakeGate();
  void open();
  bool isOpen() const;
  // How many waits are pending.
  int waiting() const;
  Async<void> wait(bool cancellable);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct FakeNothing {};

// One scripted outcome of a call: wait `delay` virtual seconds and for `gate` (when given), then
// fail with `error` or answer `value`. A call that is not cancellable ignores its task's
// cancellation while it waits, like a request that runs to its end.
template <class T>
struct ServiceReply {
  std::optional<T> value;  // none: a default T
  std::exception_ptr error;
  double delay = 0;
  std::shared_ptr<FakeGate> gate;
  bool cancellable = true;

  static ServiceReply ok(T value, double delay = 0) {
    ServiceReply reply;
    reply.value = std::move(value);
    reply.delay = delay;
    return reply;
  }
  template <class E>
  static ServiceReply fail(E error, double delay = 0) {
    ServiceReply reply;
    reply.error = std::make_exception_ptr(std::move(error));
    reply.delay = delay;
    return reply;
  }
  // Answers `value` (or fails with `error`) once `gate` is open.
  static ServiceReply gated(std::shared_ptr<FakeGate> gate, std::optional<T> value = std::nullopt,
                            std::exception_ptr error = nullptr, bool cancellable = true) {
    ServiceReply reply;
    reply.value = std::move(value);
    reply.error = error;
    reply.gate = std::move(gate);
    reply.cancellable = cancellable;
    return reply;
  }
};

// Queued replies first, in order, then `fallback` for every later call.
template <class T>
struct ServiceScript {
  std::deque<ServiceReply<T>> queued;
  ServiceReply<T> fallback;
  int calls = 0;
  int finished = 0;

  ServiceScript& then(ServiceReply<T> reply) {
    queued.push_back(std::move(reply));
    return *this;
  }
  ServiceReply<T> take() {
    if (queued.empty()) return fallback;
    ServiceReply<T> reply = std::move(queued.front());
    queued.pop_front();
    return reply;
  }
};

// A member with servers "kr-1", "kr-2", "kr-3" (registration 7, no proposed server unless set),
// and an active membership with 30 days left. `servers` ids get simple endpoints.
AccountSession sampleAccount(std::vector<std::string> servers = {"kr-1", "kr-2", "kr-3"},
                             std::optional<std::string> selected = std::nullopt,
                             std::int64_t registrationId = 7);
MemberServer sampleServer(const std::string& id);
Notice sampleNotice(const std::string& id);

// Plays AppService, MemberLoginProviding, OVAdmissionProviding, OVCentralAllocationProviding and
// MemberSessionChecking. Main-thread fake: use it from the executor the test runs. Defaults:
// login answers sampleAccount() after reporting authenticating and loadingDirectory; pages are
// empty; checks answer true; allocations name "kr-1"; admissions hand out a fresh lease; every
// other call succeeds at once with nothing.
class FakeMemberService : public OVCentralAllocationProviding, public MemberSessionChecking {
 public:
  explicit FakeMemberService(VirtualClock& clock);

  ServiceScript<AccountSession> loginScript;
  ServiceScript<NoticePage> noticeScript;
  ServiceScript<std::optional<MemberCredentials>> savedLoginScript;
  ServiceScript<std::optional<MemberCredentials>> automaticLoginScript;
  ServiceScript<FakeNothing> automaticLoginEnabledScript;
  ServiceScript<FakeNothing> clearSavedLoginScript;
  ServiceScript<FakeNothing> revokeScript;
  ServiceScript<bool> checkScript;
  ServiceScript<FakeNothing> discardSessionScript;
  ServiceScript<std::optional<OVAllocatedTarget>> allocateScript;
  // Admission by server id and by allocated target share one script; the value is ignored (a
  // fresh lease is handed out on success).
  ServiceScript<FakeNothing> admissionScript;

  // The stages reported through the progress callback before the login's wait.
  std::vector<MemberLoginStage> reportedStages{MemberLoginStage::authenticating,
                                               MemberLoginStage::loadingDirectory};
  // The progress callback of the latest login, for reports that come late.
  MemberLoginProgress lastProgress;

  // Every call in order, e.g. "login(alice,remember)", "notices(20)", "checkSession(active)",
  // "allocate(kr-1 kr-2|recovery)", "admission(kr-1)", "admission(target kr-1)",
  // "discardAllocation(kr-1)", "revokeDevice(7)", "setAutomaticLoginEnabled(true)".
  std::vector<std::string> calls;
  int count(const std::string& prefix) const;
  // The deadlines allocate() was handed, in order.
  std::vector<double> allocationDeadlines;
  // Targets passed to discardAllocation(), in order.
  std::vector<OVAllocatedTarget> discarded;
  // Targets handed out by allocate().
  std::vector<OVAllocatedTarget> allocated;

  Async<AccountSession> login(std::string username, std::string password) override;
  Async<NoticePage> notices(std::int64_t offset) override;
  Async<AccountSession> login(std::string username, std::string password, bool remember) override;
  Async<AccountSession> login(std::string username, std::string password, bool remember,
                              MemberLoginProgress progress) override;
  Async<std::optional<MemberCredentials>> savedLogin() override;
  Async<std::optional<MemberCredentials>> automaticLogin() override;
  Async<void> setAutomaticLoginEnabled(bool enabled) override;
  Async<void> clearSavedLogin() override;
  Async<void> revokeDevice(RegisteredDevice device, MemberCredentials credentials) override;
  Async<std::shared_ptr<OVTicketLease>> admission(std::string serverID) override;
  using OVCentralAllocationProviding::allocate;
  Async<std::optional<OVAllocatedTarget>> allocate(std::set<std::string> attempted, double deadline,
                                                   bool recovery) override;
  Async<std::shared_ptr<OVTicketLease>> admission(OVAllocatedTarget target) override;
  Async<void> discardAllocation(OVAllocatedTarget target) override;
  Async<bool> checkSession(bool userActive) override;
  Async<void> discardRevokedSession() override;

  // A target for `serverID` as allocate() answers by default.
  static OVAllocatedTarget target(const std::string& serverID);
  std::shared_ptr<OVTicketLease> freshLease(const std::string& serverID);

 private:
  VirtualClock& clock_;
};

// Plays AppService only: no saved login, no session checks, no connections.
class FakeAppService : public AppService {
 public:
  explicit FakeAppService(VirtualClock& clock);

  ServiceScript<AccountSession> loginScript;
  ServiceScript<NoticePage> noticeScript;
  std::vector<std::string> calls;

  Async<AccountSession> login(std::string username, std::string password) override;
  Async<NoticePage> notices(std::int64_t offset) override;

 private:
  VirtualClock& clock_;
};

}  // namespace tesk::testing
