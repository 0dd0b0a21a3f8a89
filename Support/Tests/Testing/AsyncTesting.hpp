#pragma once
// Test helpers that run coroutines on a test-owned io_context.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "TeskSupport/Executor.hpp"

namespace tesk::testing {

// Runs `body` on `io` until it finishes (or `limit` passes, which fails the test with an
// exception) and returns its result or rethrows its failure.
template <class T>
T runAsync(asio::io_context& io, Async<T> body,
           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::exception_ptr error;
  bool finished = false;
  using Stored = std::conditional_t<std::is_void_v<T>, int, T>;
  std::optional<Stored> result;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
      error = e;
      finished = true;
    });
  } else {
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      finished = true;
    });
  }
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_for(std::chrono::milliseconds(10)) == 0 && io.stopped()) io.restart();
  }
  if (!finished) throw std::runtime_error("runAsync: the coroutine did not finish in time");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs the coroutine lambda `fn` (kept alive while it runs) like runAsync above.
template <class F>
requires std::is_invocable_v<F&>
auto runAsync(asio::io_context& io, F fn,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using Awaitable = std::invoke_result_t<F&>;
  using T = typename Awaitable::value_type;
  auto keep = [](F f) -> Awaitable { co_return co_await f(); };
  return runAsync<T>(io, keep(std::move(fn)), limit);
}

// Runs every handler that is ready now, repeatedly, until none is left.
inline void drain(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
  io.restart();
}

}  // namespace tesk::testing
