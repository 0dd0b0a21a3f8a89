#pragma once
// The executor type every main-thread object and task is handed.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tesk {

// One serial executor stands for "the main thread": in tests an io_context run by the test, in
// the application an executor that posts to the GUI thread. Objects confined to the main thread
// take it in their constructor and touch their state only from it.
using Executor = asio::any_io_executor;

template <class T>
using Async = asio::awaitable<T>;

}  // namespace tesk
