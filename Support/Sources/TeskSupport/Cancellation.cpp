/*
 * Recognises cancellation by error value and by the calling coroutine's asio cancellation state,
 * and rethrows with operation_aborted mapped to CancellationError.
 */
#include "TeskSupport/Cancellation.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

namespace tesk {

bool isCancellation(std::exception_ptr error) {
  // A null pointer is no error; any other is rethrown only to test its type, and unknown
  // exceptions count as no cancellation.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Async<bool> isCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  // Any cancellation type other than none counts.
  co_return state.cancelled() != asio::cancellation_type::none;
}

Async<void> checkCancellation() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
}

void rethrowNormalized(std::exception_ptr error) {
  if (isCancellation(error)) throw CancellationError();
  std::rethrow_exception(error);
}

}  // namespace tesk
