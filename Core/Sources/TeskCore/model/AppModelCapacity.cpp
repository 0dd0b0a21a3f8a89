// The capacity-aware and the plain per-server connection sequences.

#include <algorithm>
#include <cmath>
#include <set>

#include "TeskCore/membership/OVAdmissionProviding.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/openvpn/OVCapacityAttemptPolicy.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

namespace {

// A run may use 30 s from its start, and each attempt at most 15 s of that. For example, a run
// started at 100 with the clock at 120 gives an attempt min(10, 15) = 10 s.
constexpr double runWindow = 30;
constexpr double attemptBudget = 15;

// A server without a protocol list counts as offering OpenVPN; only a listed set lacking "openvpn"
// excludes it.
bool offersOpenVPN(const MemberServer& server) {
  if (!server.protocols) return true;
  const auto& protocols = *server.protocols;
  return std::find(protocols.begin(), protocols.end(), "openvpn") != protocols.end();
}

// Builds the callable the coordinator invokes for a ticket lease. It holds the service by
// shared_ptr and the server id by value, so both outlive this frame while the attempt runs.
OVAdmission admissionFor(std::shared_ptr<OVAdmissionProviding> service, std::string serverID) {
  return [service, serverID]() -> Async<std::shared_ptr<OVTicketLease>> {
    co_return co_await service->admission(serverID);
  };
}

}  // namespace

Async<void> AppModel::connectCapacityAware(std::shared_ptr<OVAdmissionProviding> service,
                                           std::string selected, bool recovery,
                                           std::vector<std::string> recoveryCandidates,
                                           double startedAt) {
  if (!connection_) throw OVFailure(OVFailure::Kind::unavailable);
  auto coordinator = connection_;

  // Eligible servers keep the order of servers(). In the recovery form they are narrowed to the
  // candidates passed in.
  const std::set<std::string> wanted(recoveryCandidates.begin(), recoveryCandidates.end());
  std::vector<std::string> eligible;
  for (const auto& server : servers()) {
    if (!offersOpenVPN(server)) continue;
    if (recovery && !wanted.count(server.id)) continue;
    eligible.push_back(server.id);
  }

  // The recovery form makes one attempt on the first eligible server. It refuses with
  // connectionAttemptsExhausted if there is none, if that server is the selected one, or if a
  // stop, cancellation, logout or sign-out intervened.
  if (recovery) {
    if (eligible.empty() || eligible.front() == selected || manualStopRequested_ ||
        sequenceCancelled_ || isLoggingOut.value() || !account.value())
      throw OVFailure(OVFailure::Kind::connectionAttemptsExhausted);
    co_await checkCancellation();
    // With startedAt 100 and the clock at 131, the budget is min(-1, 15) = -1, so the recovery
    // fails as timed out.
    const double budget = std::min(startedAt + runWindow - clock_.now(), attemptBudget);
    if (!(budget > 0)) throw OVFailure(OVFailure::Kind::connectionAttemptTimedOut);
    connectionAttemptText = std::string("다른 서버로 자동 재연결 중 · 1/1");
    const std::string server = eligible.front();
    // Named first: g++ 12 mishandles a temporary with captures inside a co_await expression.
    OVAdmission admission = admissionFor(service, server);
    co_await coordinator->connectWithinBudget(budget, admission);
    co_await checkCancellation();
    selectedServerID = server;
    co_return;
  }

  // The random source is copied into the lambda by value, so the policy never reaches back into
  // the model.
  RandomSource random = random_;
  OVCapacityAttemptPolicy policy(
      selected, eligible, {}, false, startedAt,
      [random](const std::vector<std::string>& remaining) -> std::optional<std::string> {
        if (remaining.empty()) return std::nullopt;
        // random(n) must return a number below n, so the index stays inside `remaining`.
        return remaining[static_cast<std::size_t>(random(remaining.size()))];
      });
  for (;;) {
    const auto server = policy.next(clock_.now());
    if (!server) throw OVFailure(OVFailure::Kind::connectionAttemptsExhausted);
    co_await checkCancellation();
    if (manualStopRequested_ || sequenceCancelled_ || isLoggingOut.value() || !account.value())
      throw CancellationError();

    const double now = clock_.now();
    const double started = policy.startedAt();
    double budget = 0;
    // A non-finite clock or a start later than now leaves the budget at 0, which ends the run.
    if (std::isfinite(now) && std::isfinite(started) && started <= now)
      budget = std::min(started + runWindow - now, attemptBudget);
    // Here running out of time reads as running out of servers.
    if (!(budget > 0)) throw OVFailure(OVFailure::Kind::connectionAttemptsExhausted);
    connectionAttemptText = "서버 연결 시도 " + std::to_string(policy.tried().size()) + "/" +
                            std::to_string(OVCapacityAttemptPolicy::maximumServers);

    OVAdmission admission = admissionFor(service, *server);
    std::exception_ptr failure;
    try {
      co_await coordinator->connectWithinBudget(budget, admission);
      co_await checkCancellation();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      selectedServerID = *server;
      co_return;
    }
    // A tunnel that needs cleanup ends the run as cleanupFailed; no further server is tried.
    if (coordinator->state() == ConnectionState::cleanupRequired)
      throw OVFailure(OVFailure::Kind::cleanupFailed);
    co_await checkCancellation();
    // Another server is tried only from an idle coordinator with no stop or cancellation.
    // Otherwise the attempt's own failure propagates.
    if (sequenceCancelled_ || manualStopRequested_ || coordinator->state() != ConnectionState::idle)
      std::rethrow_exception(failure);
    // The policy decides whether this failure allows another server. When it refuses, the original
    // error is rethrown.
    if (!policy.recordFailure(failure)) std::rethrow_exception(failure);
  }
}

// Tries each candidate in order with the coordinator's unbudgeted connect, moving on only past
// transient transport failures.
Async<void> AppModel::connectPlain(std::shared_ptr<OVAdmissionProviding> service,
                                   std::vector<std::string> candidates) {
  if (!connection_) throw OVFailure(OVFailure::Kind::unavailable);
  auto coordinator = connection_;
  const std::size_t count = candidates.size();
  for (std::size_t i = 0; i < count; ++i) {
    co_await checkCancellation();
    if (isLoggingOut.value() || !account.value()) throw CancellationError();
    connectionAttemptText = "서버 연결 시도 " + std::to_string(i + 1) + "/" + std::to_string(count);

    OVAdmission admission = admissionFor(service, candidates[i]);
    std::exception_ptr failure;
    try {
      co_await coordinator->connect(admission);
      co_await checkCancellation();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      selectedServerID = candidates[i];
      co_return;
    }
    // Unlike the capacity-aware sequence, a cleanup-required state rethrows the attempt's error
    // unchanged.
    if (coordinator->state() == ConnectionState::cleanupRequired) std::rethrow_exception(failure);
    co_await checkCancellation();
    // The last candidate's failure is rethrown as is, not reported as exhaustion.
    if (sequenceCancelled_ || coordinator->state() != ConnectionState::idle || i + 1 == count)
      std::rethrow_exception(failure);
    // Only an OVFailure of kind transientTransport lets the loop continue. Every other error ends
    // it.
    bool transient = false;
    try {
      std::rethrow_exception(failure);
    } catch (const OVFailure& error) {
      transient = error.kind() == OVFailure::Kind::transientTransport;
    } catch (...) {
    }
    if (!transient) std::rethrow_exception(failure);
  }
  // Reached only with an empty candidate list, since every non-empty run returns or throws inside
  // the loop.
  throw OVFailure(OVFailure::Kind::connectionAttemptsExhausted);
}

}  // namespace tesk
