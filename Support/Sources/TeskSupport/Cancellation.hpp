#pragma once
// Cooperative cancellation of tasks: the error a cancelled wait throws and the checks for it.

#include <exception>
#include <stdexcept>

#include "TeskSupport/Executor.hpp"

namespace tesk {

// Thrown by every cancellable wait of a cancelled task (sleeps, stream reads, requests) and by
// checkCancellation().
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "the task was cancelled"; }
};

// True when `error` reports a cancellation: CancellationError, or asio's operation_aborted that
// a cancelled asynchronous operation completes with.
bool isCancellation(std::exception_ptr error);

// True once the calling task has been cancelled. Never throws.
Async<bool> isCancelled();

// Throws CancellationError when the calling task has been cancelled.
Async<void> checkCancellation();

// Rethrows `error`, turning asio's operation_aborted into CancellationError so callers see one
// cancellation type.
[[noreturn]] void rethrowNormalized(std::exception_ptr error);

}  // namespace tesk
