/*
 * Implements the scripted test doubles: a gate the test opens, sample account data, and fake
 * services. Every fake call appends a readable entry to `calls` and then plays the next reply of
 * its own ServiceScript through play(). play() waits out the reply's virtual delay and gate, then
 * throws or answers, counting started and finished calls on the script. Only FakeGate locks its
 * state; the services' logs and scripts are plain members touched from the test's executor.
 */
#include "Testing/FakeMemberService.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <mutex>

#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk::testing {

// ---- FakeGate ----

struct FakeGate::State {
  // One pending wait; `fired` is set under the mutex by whichever of open() or cancellation comes
  // first, so the handler is resumed exactly once.
  struct Waiter {
    std::function<void(bool cancelled)> resume;
    bool fired = false;
  };
  std::mutex mutex;
  bool open = false;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

FakeGate::FakeGate() : state_(std::make_shared<State>()) {}

void FakeGate::open() {
  // Waiters are taken out and marked under the lock but resumed after it is released; resume only
  // posts, so no waiting coroutine runs inside open().
  std::vector<std::shared_ptr<State::Waiter>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    waiters.swap(state_->waiters);
    for (auto& waiter : waiters) waiter->fired = true;
  }
  for (auto& waiter : waiters) waiter->resume(false);
}

bool FakeGate::isOpen() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

int FakeGate::waiting() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->waiters.size());
}

Async<void> FakeGate::wait(bool cancellable) {
  auto state = state_;
  auto initiation = [state, cancellable](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    // std::function needs a copyable target and the completion handler is move-only, so the
    // handler is shared through a pointer.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto waiter = std::make_shared<State::Waiter>();
    waiter->resume = [shared, executor](bool cancelled) {
      // Posting to the handler's own executor makes the waiting coroutine resume there, never
      // inline in open() or in the cancellation handler.
      asio::post(executor, [shared, cancelled]() mutable { (*shared)(cancelled); });
    };
    {
      std::lock_guard lock(state->mutex);
      if (!state->open) {
        state->waiters.push_back(waiter);
      } else {
        waiter->fired = true;
      }
    }
    // An already open gate completes at once, still through a post, and never registers a
    // cancellation handler.
    if (waiter->fired) {
      waiter->resume(false);
      return;
    }
    // Without a connected slot, or for a non-cancellable wait, the wait lasts until open()
    // whatever happens to its task.
    if (cancellable && slot.is_connected()) {
      slot.assign([state, waiter](asio::cancellation_type) {
        {
          std::lock_guard lock(state->mutex);
          // open() already resumed this waiter; resuming again would complete the handler twice.
          if (waiter->fired) return;
          waiter->fired = true;
          // Removed so waiting() no longer counts it.
          std::erase(state->waiters, waiter);
        }
        waiter->resume(true);
      });
    }
  };
  const bool cancelled = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      std::move(initiation), asio::use_awaitable);
  if (cancelled) throw CancellationError();
}

// ---- Samples ----

MemberServer sampleServer(const std::string& id) {
  MemberServer server;
  server.id = id;
  server.name = "서버 " + id;
  server.country = "KR";
  server.endpoint = id + ".example.invalid:443";
  return server;
}

AccountSession sampleAccount(std::vector<std::string> servers, std::optional<std::string> selected,
                             std::int64_t registrationId) {
  MemberLogin member;
  member.registrationId = registrationId;
  member.transportPolicy = "tcp-sstp-v1";
  member.selectedServerId = std::move(selected);
  for (const auto& id : servers) member.servers.push_back(sampleServer(id));
  MemberProfile profile;
  profile.username = "member";
  profile.deviceLimit = 2;
  profile.expiresAt = "2099-12-31";
  profile.remainingDays = 30;
  return AccountSession("member", member, profile);
}

Notice sampleNotice(const std::string& id) {
  Notice notice;
  notice.id = id;
  notice.title = "공지 " + id;
  notice.content = "내용";
  notice.publishedAt = "2026-01-01";
  return notice;
}

// ---- Playing a script ----

namespace {

template <class T>
Async<T> play(VirtualClock& clock, ServiceScript<T>& script) {
  // `calls` counts on entry and `finished` counts in CountEnd's destructor. That destructor also
  // runs when the coroutine throws or is destroyed while suspended, so calls minus finished is the
  // number still running.
  script.calls++;
  // take() returns a copy of the fallback once the queue is empty, so the fallback serves every
  // later call.
  ServiceReply<T> reply = script.take();
  struct CountEnd {
    ServiceScript<T>& script;
    ~CountEnd() { script.finished++; }
  } countEnd{script};
  if (reply.delay > 0) {
    if (reply.cancellable) {
      co_await clock.sleep(reply.delay);
    } else {
      auto wait = shielded(clock.sleep(reply.delay));
      co_await std::move(wait);
    }
  }
  if (reply.gate) co_await reply.gate->wait(reply.cancellable);
  // The error is checked after the waits and before the value, so a reply with both fails after
  // its delay.
  if (reply.error) std::rethrow_exception(reply.error);
  if (reply.value) co_return std::move(*reply.value);
  // A reply without a value answers a default T (e.g. false for bool); a T with no default
  // constructor fails with logic_error.
  if constexpr (std::is_default_constructible_v<T>) {
    co_return T{};
  } else {
    throw std::logic_error("a scripted reply without a value");
  }
}

std::string joined(const std::set<std::string>& ids) {
  std::string text;
  // std::set iterates in sorted order, so {"kr-2", "kr-1"} logs as "kr-1 kr-2"; an empty set logs
  // as "allocate()".
  for (const auto& id : ids) text += (text.empty() ? "" : " ") + id;
  return text;
}

}  // namespace

// ---- FakeMemberService ----

FakeMemberService::FakeMemberService(VirtualClock& clock) : clock_(clock) {
  loginScript.fallback = ServiceReply<AccountSession>::ok(sampleAccount());
  checkScript.fallback = ServiceReply<bool>::ok(true);
  allocateScript.fallback = ServiceReply<std::optional<OVAllocatedTarget>>::ok(target("kr-1"));
}

int FakeMemberService::count(const std::string& prefix) const {
  int n = 0;
  // rfind from position 0 is a prefix test: count("login(") counts every login entry.
  for (const auto& call : calls) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

OVAllocatedTarget FakeMemberService::target(const std::string& serverID) {
  return OVAllocatedTarget{serverID, OVAllocationBinding::make("selected", "req-" + serverID), 0};
}

std::shared_ptr<OVTicketLease> FakeMemberService::freshLease(const std::string& serverID) {
  OVMaterial material;
  material.serverID = serverID;
  material.profile = "client\n";
  material.sessionName = "tesktcp-0";
  material.ticket = std::string(43, 'T');
  // The ticket is good for 90 virtual seconds from now.
  material.deadline = clock_.now() + 90;
  return std::make_shared<OVTicketLease>(material);
}

Async<AccountSession> FakeMemberService::login(std::string username, std::string password) {
  calls.push_back("login(" + username + ")");
  (void)password;
  co_return co_await play(clock_, loginScript);
}

Async<NoticePage> FakeMemberService::notices(std::int64_t offset) {
  calls.push_back("notices(" + std::to_string(offset) + ")");
  co_return co_await play(clock_, noticeScript);
}

Async<AccountSession> FakeMemberService::login(std::string username, std::string password,
                                               bool remember) {
  // Forwards with no progress callback, so it logs and plays exactly as the four-argument login.
  co_return co_await login(std::move(username), std::move(password), remember, nullptr);
}

Async<AccountSession> FakeMemberService::login(std::string username, std::string, bool remember,
                                               MemberLoginProgress progress) {
  calls.push_back("login(" + username + (remember ? ",remember)" : ")"));
  lastProgress = progress;
  if (progress) {
    // Stages are reported synchronously before any scripted delay or gate, so a test sees them as
    // soon as login starts.
    for (auto stage : reportedStages) progress(stage);
  }
  co_return co_await play(clock_, loginScript);
}

Async<std::optional<MemberCredentials>> FakeMemberService::savedLogin() {
  calls.push_back("savedLogin");
  co_return co_await play(clock_, savedLoginScript);
}

Async<std::optional<MemberCredentials>> FakeMemberService::automaticLogin() {
  calls.push_back("automaticLogin");
  co_return co_await play(clock_, automaticLoginScript);
}

Async<void> FakeMemberService::setAutomaticLoginEnabled(bool enabled) {
  calls.push_back(std::string("setAutomaticLoginEnabled(") + (enabled ? "true" : "false") + ")");
  co_await play(clock_, automaticLoginEnabledScript);
}

Async<void> FakeMemberService::clearSavedLogin() {
  calls.push_back("clearSavedLogin");
  co_await play(clock_, clearSavedLoginScript);
}

Async<void> FakeMemberService::revokeDevice(RegisteredDevice device, MemberCredentials) {
  calls.push_back("revokeDevice(" + std::to_string(device.registrationId) + ")");
  co_await play(clock_, revokeScript);
}

Async<std::shared_ptr<OVTicketLease>> FakeMemberService::admission(std::string serverID) {
  calls.push_back("admission(" + serverID + ")");
  // The scripted value is ignored; an error from the script propagates before any lease is made.
  co_await play(clock_, admissionScript);
  co_return freshLease(serverID);
}

Async<std::optional<OVAllocatedTarget>> FakeMemberService::allocate(std::set<std::string> attempted,
                                                                    double deadline,
                                                                    bool recovery) {
  calls.push_back("allocate(" + joined(attempted) + (recovery ? "|recovery)" : ")"));
  allocationDeadlines.push_back(deadline);
  auto answer = co_await play(clock_, allocateScript);
  // Only a non-empty answer is recorded in `allocated`.
  if (answer) allocated.push_back(*answer);
  co_return answer;
}

Async<std::shared_ptr<OVTicketLease>> FakeMemberService::admission(OVAllocatedTarget target) {
  calls.push_back("admission(target " + target.serverID + ")");
  co_await play(clock_, admissionScript);
  co_return freshLease(target.serverID);
}

Async<void> FakeMemberService::discardAllocation(OVAllocatedTarget target) {
  calls.push_back("discardAllocation(" + target.serverID + ")");
  // Not scripted: it records the target and completes without suspending.
  discarded.push_back(target);
  co_return;
}

Async<bool> FakeMemberService::checkSession(bool userActive) {
  calls.push_back(std::string("checkSession(") + (userActive ? "active" : "inactive") + ")");
  co_return co_await play(clock_, checkScript);
}

Async<void> FakeMemberService::discardRevokedSession() {
  calls.push_back("discardRevokedSession");
  co_await play(clock_, discardSessionScript);
}

// ---- FakeAppService ----

FakeAppService::FakeAppService(VirtualClock& clock) : clock_(clock) {
  loginScript.fallback = ServiceReply<AccountSession>::ok(sampleAccount());
}

Async<AccountSession> FakeAppService::login(std::string username, std::string) {
  calls.push_back("login(" + username + ")");
  co_return co_await play(clock_, loginScript);
}

Async<NoticePage> FakeAppService::notices(std::int64_t offset) {
  calls.push_back("notices(" + std::to_string(offset) + ")");
  co_return co_await play(clock_, noticeScript);
}

}  // namespace tesk::testing
