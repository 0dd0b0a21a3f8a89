// The central-allocation sequence: up to five servers within 30 s, each attempt within 15 s;
// its recovery form waits for the network and makes at most two attempts 7 s apart.

#include <cmath>
#include <set>

#include "TeskCore/membership/OVCentralAllocationProviding.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/openvpn/OVAdmissionHTTPError.hpp"
#include "TeskCore/openvpn/OVAllocationFailure.hpp"
#include "TeskCore/openvpn/OVCapacityAttemptPolicy.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

namespace {

constexpr std::size_t serversPerRun = 5;
constexpr double runWindow = 30;
constexpr double attemptBudget = 15;
constexpr int recoveryAttempts = 2;
constexpr int recoveryRetryPause = 7;

bool isAdmissionHTTPError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const OVAdmissionHTTPError&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool isFailure(std::exception_ptr error, OVFailure::Kind kind) {
  try {
    std::rethrow_exception(error);
  } catch (const OVFailure& failure) {
    return failure.kind() == kind;
  } catch (...) {
    return false;
  }
}

Async<void> discardAllocation(std::shared_ptr<OVCentralAllocationProviding> service,
                              OVAllocatedTarget target) {
  co_await service->discardAllocation(std::move(target));
}

}  // namespace

void AppModel::discardTarget(std::shared_ptr<OVCentralAllocationProviding> service,
                             OVAllocatedTarget target) {
  // Dropping the handle does not cancel the task: the discard always runs.
  (void)startTask(discardAllocation(std::move(service), std::move(target)));
}

Async<void> AppModel::connectCentral(std::shared_ptr<OVCentralAllocationProviding> service,
                                     std::string selected, double startedAt,
                                     bool transitionRecovery) {
  if (!connection_) throw OVFailure(OVFailure::Kind::unavailable);
  auto coordinator = connection_;

  std::set<std::string> tried;
  double deadline = startedAt + runWindow;
  bool useCentral = transitionRecovery || automaticServerSelection.value();
  bool transientRetry = true;
  int recoveryAttemptsMade = 0;
  const std::string runLogin = loginID_;
  // Recovery form: when the wait before the next attempt began (the network wait and, for a
  // retry, the pause before it do not count against the run's window).
  std::optional<double> waitStartedAt;

  auto stopRequested = [&] {
    return manualStopRequested_ || sequenceCancelled_ || isLoggingOut.value() ||
           loginID_ != runLogin;
  };
  auto exhausted = [] { return OVFailure(OVFailure::Kind::connectionAttemptsExhausted); };

  for (;;) {
    // 1. Servers and time left. A recovery retry checked both before its pause and continues
    // with step 2, which first moves the deadline by the pause and the network wait.
    if (!waitStartedAt && (tried.size() >= serversPerRun || !(clock_.now() < deadline)))
      throw exhausted();

    // 2. Recovery form: wait for a usable network.
    if (transitionRecovery) {
      const double noted = waitStartedAt.value_or(clock_.now());
      waitStartedAt.reset();
      co_await checkCancellation();
      connectionAttemptText = std::string("인터넷 연결을 기다리고 있습니다.");
      co_await coordinator->waitForTransitionNetwork();
      deadline += clock_.now() - noted;
    }

    // 3. Still wanted?
    co_await checkCancellation();
    if (stopRequested() || !account.value()) throw CancellationError();

    // 4. Recovery form: only from a clean, allowed state and within the window.
    const int attemptNumber = recoveryAttemptsMade + 1;
    if (transitionRecovery &&
        (coordinator->state() != ConnectionState::idle || accessRevoked.value() ||
         !connectionEnabled() || !(clock_.now() < deadline)))
      throw exhausted();

    // 5. The server: allocated centrally, or the member's pick.
    std::optional<OVAllocatedTarget> target;
    std::string server = selected;
    bool retry = false;
    std::exception_ptr failure;
    if (useCentral) {
      connectionAttemptText = std::string("중앙 서버 선택 중 · 이전 연결 정리 확인");
      std::exception_ptr allocationError;
      try {
        target = co_await service->allocate(tried, deadline, transitionRecovery);
      } catch (...) {
        allocationError = std::current_exception();
      }
      if (allocationError) {
        const bool retryable = transitionRecovery && recoveryAttemptsMade == 0 &&
                               !isAdmissionHTTPError(allocationError) &&
                               OVCapacityAttemptPolicy::isTransient(allocationError);
        if (!retryable) std::rethrow_exception(allocationError);
        retry = true;
      } else if (!target) {
        throw OVAllocationFailure(OVAllocationFailure::Kind::waiting);
      } else {
        server = target->serverID;
      }
    }

    if (!retry) {
      double budget = 0;
      // From here on the attempt owns `target`: it is handed back however the attempt ends.
      try {
        co_await checkCancellation();
        if (stopRequested()) throw CancellationError();

        // 6. A usable, new server. An allocation naming anything else is the service's fault and
        // is shown as such; the member's own pick must be listed.
        bool listed = false;
        for (const auto& entry : servers()) listed = listed || entry.id == server;
        if (!listed || tried.count(server)) {
          if (target) throw OVAllocationFailure(OVAllocationFailure::Kind::unavailable);
          throw CancellationError();
        }
        tried.insert(server);

        // 7. The attempt's budget.
        const double now = clock_.now();
        budget = std::min(attemptBudget, deadline - now);
        if (!std::isfinite(now) || !std::isfinite(deadline) || !(budget > 0))
          throw OVFailure(OVFailure::Kind::connectionAttemptTimedOut);

        // 8. Progress.
        connectionAttemptText = transitionRecovery
                                    ? "자동 재연결 시도 " + std::to_string(attemptNumber) + "/" +
                                          std::to_string(recoveryAttempts)
                                    : "서버 연결 시도 " + std::to_string(tried.size()) + "/" +
                                          std::to_string(serversPerRun);
      } catch (...) {
        if (target) discardTarget(service, *target);
        throw;
      }

      // 9. The attempt.
      OVAdmission admission = [service, target,
                               selected]() -> Async<std::shared_ptr<OVTicketLease>> {
        if (target) co_return co_await service->admission(*target);
        co_return co_await service->admission(selected);
      };
      try {
        co_await coordinator->connectWithinBudget(budget, admission);
      } catch (...) {
        failure = std::current_exception();
      }

      // 10. After a normal return.
      if (!failure) {
        try {
          co_await checkCancellation();
        } catch (...) {
          failure = std::current_exception();
        }
      }
      if (!failure && stopRequested()) {
        try {
          co_await coordinator->disconnect();
          failure = std::make_exception_ptr(CancellationError());
        } catch (...) {
          failure = std::current_exception();
        }
      }
      // 11. The target goes back to the service once its attempt is over.
      if (target) discardTarget(service, *target);
      if (!failure) {
        if (coordinator->state() == ConnectionState::connected) {
          selectedServerID = server;
          automaticServerSelection = true;
          co_return;
        }
        failure = std::make_exception_ptr(OVFailure(OVFailure::Kind::unavailable));
      }

      // The failure rules.
      if (coordinator->state() == ConnectionState::cleanupRequired)
        throw OVFailure(OVFailure::Kind::cleanupFailed);
      co_await checkCancellation();
      if (coordinator->state() != ConnectionState::idle || manualStopRequested_ ||
          sequenceCancelled_ || isLoggingOut.value())
        std::rethrow_exception(failure);
      if (transitionRecovery) {
        if (attemptNumber == recoveryAttempts || isAdmissionHTTPError(failure) ||
            !OVCapacityAttemptPolicy::isTransient(failure))
          std::rethrow_exception(failure);
      } else if (isFailure(failure, OVFailure::Kind::serverCapacityFull)) {
        useCentral = true;
      } else if (useCentral && transientRetry && OVCapacityAttemptPolicy::isTransient(failure)) {
        transientRetry = false;
      } else {
        std::rethrow_exception(failure);
      }
    }

    // A retry.
    if (tried.size() >= serversPerRun || !(clock_.now() < deadline)) throw exhausted();
    if (transitionRecovery) {
      recoveryAttemptsMade = 1;
      waitStartedAt = clock_.now();
      connectionAttemptText = std::string("7초 후 자동 재연결을 다시 시도합니다.");
      co_await recoveryPause_(recoveryRetryPause);
    }
  }
}

}  // namespace tesk
