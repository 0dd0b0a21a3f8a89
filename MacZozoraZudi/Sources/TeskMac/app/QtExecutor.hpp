#pragma once
// An asio executor that runs every handler on the Qt GUI thread; I/O belongs to a worker context.

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "TeskSupport/UniqueFunction.hpp"

class QObject;

namespace tesk {

// The queue behind QtExecutor. push() may be called from any thread; the handlers run in order
// on the thread of the receiver given to attach() (the GUI thread), each from a Qt event, never
// inside push(). After close() every queued and later handler is destroyed without running.
class QtHandlerQueue {
 public:
  QtHandlerQueue() = default;
  QtHandlerQueue(const QtHandlerQueue&) = delete;
  QtHandlerQueue& operator=(const QtHandlerQueue&) = delete;

  void push(UniqueFunction handler);
  // GUI thread. Handlers are delivered to `receiver` as events; it forwards them to runPending().
  void attach(QObject* receiver);
  // GUI thread: runs the handlers queued before the call (later ones wait for the next event,
  // so Qt's own events are not starved).
  void runPending();
  // GUI thread: drops every queued handler (destroying, for example, the coroutine frames they
  // hold) and every handler pushed afterwards.
  void close();
  bool closed() const;

  static int eventType();

 private:
  mutable std::mutex mutex_;
  std::deque<UniqueFunction> handlers_;
  QObject* receiver_ = nullptr;
  bool eventPosted_ = false;
  bool closed_ = false;
};

// Handlers never run inside execute() (blocking.never): each is queued to the GUI thread. The
// executor names `context` (the worker io_context) as its execution context, so timers and
// sockets made from it are served by the worker thread and their completions come back to the
// GUI thread. Cheap to copy; equal when they share a queue.
class QtExecutor {
 public:
  QtExecutor(std::shared_ptr<QtHandlerQueue> queue, asio::execution_context& context) noexcept
      : queue_(std::move(queue)), context_(&context) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  QtExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    queue_->push(UniqueFunction(std::decay_t<F>(std::forward<F>(f))));
  }

  bool operator==(const QtExecutor& other) const noexcept {
    return queue_ == other.queue_ && context_ == other.context_;
  }
  bool operator!=(const QtExecutor& other) const noexcept { return !(*this == other); }

 private:
  std::shared_ptr<QtHandlerQueue> queue_;
  asio::execution_context* context_;
};

static_assert(asio::execution::is_executor<QtExecutor>::value);

}  // namespace tesk
