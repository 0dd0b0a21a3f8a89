// OVMemberService's operations for the OpenVPN path: central allocation ("server-allocate") and
// admission ("tcp-connect"). Kept apart from the login side, whose state they share.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "TeskCore/membership/AppleClientPlatform.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberHTTPReply.hpp"
#include "TeskCore/membership/MemberTransport.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/openvpn/OVAdmissionAPI.hpp"
#include "TeskCore/openvpn/OVAllocationFailure.hpp"
#include "TeskCore/openvpn/OVCentralAllocationAPI.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVPreviousConnectionWaitPolicy.hpp"
#include "TeskCore/openvpn/OVTicketLease.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk {

namespace {

const Log& allocationLog() {
  static const Log log("TeskVPN", "tunnel-lifecycle");
  return log;
}

// An allocation whose attempted set holds more than this many server ids is refused with
// MemberFailure(invalidInput) before any request goes out.
constexpr std::size_t kMaximumAttempted = 5;
// These are the two mode strings an allocation binding can carry. kSelected is used when the
// service chose the server, and kFallback when the loop drew one itself after the service was
// unavailable.
constexpr const char* kSelected = "selected";
constexpr const char* kFallback = "fallback";

// A short name of a failure for the log; never its content beyond the kind.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const OVAllocationFailure& failure) {
    return std::string("OVAllocationFailure.") + OVAllocationFailure::name(failure.kind());
  } catch (const MemberFailure& failure) {
    return std::string("MemberFailure.") + MemberFailure::name(failure.kind());
  } catch (const OVFailure& failure) {
    return std::string("OVFailure.") + OVFailure::name(failure.kind());
  } catch (...) {
    return isCancellation(error) ? "cancelled" : "other failure";
  }
}

// A fresh random UUID as 32 lower-case hexadecimal digits, without hyphens.
std::string newRequestID() {
  std::string id;
  for (char c : crypto::uuidString()) {
    if (c != '-') id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return id;
}

// A uniformly drawn element of `choices`, none when it is empty.
std::optional<std::string> drawUniformly(const std::vector<std::string>& choices) {
  if (choices.empty()) return std::nullopt;
  const std::uint64_t count = choices.size();
  // Rejection sampling: values at or above the last whole multiple of `count` are drawn again.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % count;
  std::uint64_t value = 0;
  do {
    crypto::fillRandom(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
  } while (value >= limit);
  // A value below limit is uniform over a whole multiple of count, so value % count hits each
  // index equally. For example, with three choices limit equals the maximum, because 2^64 - 1 is
  // divisible by 3, and only that one value is redrawn.
  return choices[value % count];
}

// How the allocation loop goes on after a failed select request.
enum class SelectFailure { throttled, unavailable, other };

// Sorts a select failure into the three ways the loop reacts. throttledSeconds is written only for
// a throttled failure, with the seconds that failure carries.
SelectFailure classify(std::exception_ptr failure, std::int64_t& throttledSeconds) {
  try {
    std::rethrow_exception(failure);
  } catch (const OVAllocationFailure& allocation) {
    if (allocation.kind() == OVAllocationFailure::Kind::throttled) {
      throttledSeconds = allocation.seconds();
      return SelectFailure::throttled;
    }
    if (allocation.kind() == OVAllocationFailure::Kind::unavailable) {
      return SelectFailure::unavailable;
    }
    return SelectFailure::other;
  } catch (...) {
    return SelectFailure::other;
  }
}

}  // namespace

// Copies the epoch, credentials and member as they are now. Callers must have checked that
// credentials_ and member_ are set, since both are dereferenced here.
OVMemberService::SessionCapture OVMemberService::captureSession() const {
  return SessionCapture{allocationEpoch_, *credentials_, *member_};
}

// A session that is gone, or any change since the capture to the allocation epoch, the member's
// registration id, or the user name or password, becomes CancellationError. An operation that
// outlived its session therefore ends like a cancelled one instead of acting for the new session.
void OVMemberService::ensureCurrent(const SessionCapture& session) const {
  if (allocationEpoch_ != session.allocationEpoch || !member_ ||
      member_->registrationId != session.member.registrationId || !credentials_ ||
      credentials_->username != session.credentials.username ||
      credentials_->password != session.credentials.password) {
    throw CancellationError();
  }
}

// Returns a target the caller may admit, or none when the service says to wait. It asks the
// central service and pauses one second between asks while the member's previous connection is
// pending. When the service is unavailable before any pending answer, it falls back to a uniformly
// drawn eligible server.
Async<std::optional<OVAllocatedTarget>> OVMemberService::allocate(std::set<std::string> attempted,
                                                                  double deadline, bool recovery) {
  auto self = shared_from_this();
  // These refusals happen before any state changes: a busy service, no session, or a deadline that
  // is not finite or has already passed.
  if (busy_ || !credentials_ || !member_ || !std::isfinite(deadline) ||
      !(deadline > clock_.now())) {
    throw OVFailure(OVFailure::Kind::unavailable);
  }
  // A throttle answer from an earlier call blocks new allocations until it ends. For example, a 30
  // s throttle and a call 12.4 s later gives throttled(18), the 17.6 s remainder rounded up.
  const double blockedFor = allocationBlockedUntil_ - clock_.now();
  if (blockedFor > 0) {
    throw OVAllocationFailure::throttled(static_cast<std::int64_t>(std::ceil(blockedFor)));
  }
  BusyGuard guard(*this);
  // Clearing drops every target prepared by an earlier allocation, so admission() with such a
  // target now finds nothing and fails with ticketAlreadyUsed.
  preparedAllocations_.clear();
  const SessionCapture session = captureSession();
  std::set<std::string> eligible;
  for (const auto& node : sessionNodes_) eligible.insert(node.id());
  if (attempted.size() > kMaximumAttempted) throw MemberFailure(MemberFailure::Kind::invalidInput);

  // One request id serves every request of this allocation.
  const std::string requestID = newRequestID();
  std::string deviceID = co_await vault_->deviceID();
  const OVCentralAllocationAPI api(std::move(deviceID));

  const double startedAt = clock_.now();
  OVPreviousConnectionWaitPolicy wait(startedAt, deadline);
  std::optional<double> pendingSince;
  for (;;) {
    // Out of time before a request could go out (after the device-id read or a pause). A
    // cancellation or a changed session still reads as such; running out of time reads as the
    // attempt's time-out, which the application shows, not as a silent cancellation.
    co_await checkCancellation();
    ensureCurrent(session);
    if (!(clock_.now() < deadline)) throw OVFailure(OVFailure::Kind::connectionAttemptTimedOut);
    wait.beginCall(clock_.now());

    std::optional<OVAllocationSelection> selection;
    std::exception_ptr failure;
    try {
      // The preserve flag is true only for a recovery allocation that has not yet seen a pending
      // answer.
      selection = co_await selectServer(api, session, requestID, eligible, attempted, deadline,
                                        recovery && !pendingSince);
    } catch (...) {
      failure = std::current_exception();
    }

    if (selection) {
      // The checks run again after the await, so a session change or an expired deadline during
      // the request wins over any answer.
      co_await checkCancellation();
      ensureCurrent(session);
      const double now = clock_.now();
      if (!(now < deadline)) throw OVFailure(OVFailure::Kind::connectionAttemptTimedOut);
      if (selection->kind == OVAllocationSelection::Kind::wait) {
        allocationLog().info("allocation: the service said to wait");
        co_return std::nullopt;
      }
      if (selection->kind == OVAllocationSelection::Kind::selected) {
        // waited is measured from the first pending answer. For example, pending first at 100.0
        // and selected at 104.5 gives 4.5 s; it is 0 when the first answer already selected.
        const double waited = pendingSince ? std::max(0.0, now - *pendingSince) : 0.0;
        co_return co_await prepareTarget(session, requestID, deadline, selection->serverID,
                                         kSelected, waited);
      }
      // Any other kind of selection keeps the loop waiting. Only the first such answer sets
      // pendingSince, which from then on disables both the fallback and the preserve flag.
      if (!pendingSince) pendingSince = now;
    } else {
      std::int64_t throttledSeconds = 0;
      const SelectFailure kind = classify(failure, throttledSeconds);
      if (kind == SelectFailure::throttled) {
        // Recording when the block ends makes the next allocate() refuse at once until that time
        // passes, before this failure goes on to the caller.
        allocationBlockedUntil_ = clock_.now() + static_cast<double>(throttledSeconds);
        allocationLog().notice("allocation throttled for ", throttledSeconds, " s");
        std::rethrow_exception(failure);
      }
      if (kind == SelectFailure::other) {
        allocationLog().notice("allocation failed: ", describe(failure));
        std::rethrow_exception(failure);
      }
      co_await checkCancellation();
      // The fallback applies only before any pending answer. Once the loop is waiting on a
      // previous connection, an unavailable answer leads to another pause instead.
      if (!pendingSince) {
        std::vector<std::string> remaining;
        for (const auto& id : eligible) {
          if (!attempted.contains(id)) remaining.push_back(id);
        }
        allocationLog().notice("allocation unavailable; picking a server of our own");
        // An empty remaining list yields no server, which prepareTarget turns into
        // previousPending.
        co_return co_await prepareTarget(session, requestID, deadline, drawUniformly(remaining),
                                         kFallback, 0);
      }
    }

    // The member's previous connection is still being released: pause and ask again.
    if (!wait.canPause(clock_.now())) {
      allocationLog().notice("allocation gave up waiting for the previous connection");
      throw OVAllocationFailure(OVAllocationFailure::Kind::previousPending);
    }
    // The pause runs on clock_. The next pass checks cancellation, the session and the deadline
    // again before asking.
    co_await clock_.sleep(1);
  }
}

Async<OVAllocationSelection> OVMemberService::selectServer(
    const OVCentralAllocationAPI& api, const SessionCapture& session, const std::string& requestID,
    const std::set<std::string>& eligible, const std::set<std::string>& attempted, double deadline,
    bool preserveTransportFailure) {
  std::string body = api.selectRequestBody(session.credentials, session.member.registrationId,
                                           requestID, attempted);
  co_await checkCancellation();
  const double timeout = OVCentralAllocationAPI::selectTimeout(deadline, clock_.now());
  std::optional<MemberHTTPReply> reply;
  std::exception_ptr failure;
  try {
    auto request =
        transport_->post(std::string(OVCentralAllocationAPI::path), std::move(body), timeout);
    reply = co_await std::move(request);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Checking cancellation before the transport failure is mapped means a cancelled caller sees
    // CancellationError rather than the network error.
    co_await checkCancellation();
    OVCentralAllocationAPI::rethrowTransportFailure(failure, preserveTransportFailure);
  }
  co_await checkCancellation();
  co_return OVCentralAllocationAPI::readReply(*reply, requestID, eligible, attempted);
}

Async<OVAllocatedTarget> OVMemberService::prepareTarget(
    const SessionCapture& session, const std::string& requestID, double deadline,
    std::optional<std::string> serverID, std::string mode, double previousWaitSeconds) {
  co_await checkCancellation();
  ensureCurrent(session);
  if (!(clock_.now() < deadline)) throw OVFailure(OVFailure::Kind::connectionAttemptTimedOut);
  // A fallback with nothing left to draw from reports previousPending, the same failure as running
  // out of pauses.
  if (!serverID) {
    allocationLog().notice("allocation found no server left to fall back on");
    throw OVAllocationFailure(OVAllocationFailure::Kind::previousPending);
  }
  OVAllocatedTarget target{*serverID, OVAllocationBinding::make(mode, requestID),
                           previousWaitSeconds};
  // The target is kept under its request id until admission or discardAllocation takes it out, or
  // the next allocate() clears everything.
  preparedAllocations_.insert_or_assign(requestID, target);
  allocationLog().info("allocated server ", target.serverID, " (", mode, ")");
  co_return target;
}

Async<std::shared_ptr<OVTicketLease>> OVMemberService::admission(std::string serverID) {
  co_return co_await fetchAdmission(std::move(serverID), std::nullopt);
}

Async<std::shared_ptr<OVTicketLease>> OVMemberService::admission(OVAllocatedTarget target) {
  auto self = shared_from_this();
  // Taken out whatever follows, so a target is admitted at most once.
  const auto stored = preparedAllocations_.find(target.binding.requestId());
  // Admitting the same target twice finds and erases it the first time, so the second call finds
  // nothing and fails with ticketAlreadyUsed. A target that differs from the stored one also
  // erases the stored entry.
  const bool matches = stored != preparedAllocations_.end() && stored->second == target;
  if (stored != preparedAllocations_.end()) preparedAllocations_.erase(stored);
  if (!matches) throw OVFailure(OVFailure::Kind::ticketAlreadyUsed);
  co_return co_await fetchAdmission(std::move(target.serverID), std::move(target.binding));
}

Async<void> OVMemberService::discardAllocation(OVAllocatedTarget target) {
  const auto stored = preparedAllocations_.find(target.binding.requestId());
  // Only an exact match is removed, so discarding a stale or altered target leaves the stored one
  // admissible.
  if (stored != preparedAllocations_.end() && stored->second == target) {
    preparedAllocations_.erase(stored);
  }
  co_return;
}

Async<std::shared_ptr<OVTicketLease>> OVMemberService::fetchAdmission(
    std::string serverID, std::optional<OVAllocationBinding> allocation) {
  auto self = shared_from_this();
  const auto node = std::find_if(sessionNodes_.begin(), sessionNodes_.end(),
                                 [&](const QualifiedOVNode& n) { return n.id() == serverID; });
  // The server must be one of this session's nodes. Every refusal here, including a busy service
  // or no session, reads as unqualifiedServer.
  if (busy_ || !credentials_ || !member_ || node == sessionNodes_.end()) {
    throw OVFailure(OVFailure::Kind::unqualifiedServer);
  }
  BusyGuard guard(*this);
  const SessionCapture session = captureSession();
  // A copy keeps the chosen node usable after the awaits below, whatever then happens to
  // sessionNodes_.
  const QualifiedOVNode chosen = *node;

  std::string deviceID = co_await vault_->deviceID();
  if (!accepts(platform_, deviceID)) throw MemberFailure(MemberFailure::Kind::invalidInput);
  ensureCurrent(session);
  const OVAdmissionAPI api(std::move(deviceID));
  std::string body = api.requestBody(session.credentials, session.member, chosen, allocation);
  co_await checkCancellation();
  // Taken before sending, so network time counts against the ticket.
  const double requestedAt = clock_.now();
  auto request = transport_->post(std::string(OVAdmissionAPI::path), std::move(body));
  const MemberHTTPReply reply = co_await std::move(request);
  co_await checkCancellation();
  // readReply receives the send time, the clock_ time after the reply, and the wall-clock time,
  // and builds the lease from them.
  auto lease = std::make_shared<OVTicketLease>(OVAdmissionAPI::readReply(
      reply, chosen, requestedAt, clock_.now(), std::chrono::system_clock::now()));
  // A ticket for a session that ended meanwhile is dropped unused.
  co_await checkCancellation();
  ensureCurrent(session);
  allocationLog().info("admitted to server ", chosen.id(), allocation ? " (allocated)" : "");
  co_return lease;
}

}  // namespace tesk
