#pragma once
// The application's two threads for asynchronous work: the GUI thread and an I/O worker.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "TeskMac/app/QtExecutor.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

class QtHandlerPump;

// Made and destroyed on the GUI thread, after the QGuiApplication exists. executor() is the
// "main thread" every view and model object is given: handlers run on the GUI thread, timers and
// sockets on the worker's io_context, which one thread named "brenn.teskvpn.io" runs.
//
// Exit order: shutdown() stops the worker and destroys the queued handlers (and the coroutine
// frames they hold) and the coroutines waiting for a ThreadAnswer; nothing runs afterwards, and
// later handlers and answers are dropped unrun. Then the
// caller destroys its objects: their sockets and timers belong to the io_context, which is still
// there. Last, the destructor destroys the io_context and with it the operations still pending
// (coroutine frames waiting on I/O, and whatever only they kept alive).
class QtRuntime {
 public:
  QtRuntime();
  ~QtRuntime();
  QtRuntime(const QtRuntime&) = delete;
  QtRuntime& operator=(const QtRuntime&) = delete;

  Executor executor() const;
  QtExecutor qtExecutor() const;
  asio::io_context& worker() { return *worker_; }

  void shutdown();
  bool isShutDown() const { return !thread_.joinable() && queue_->closed(); }

 private:
  std::shared_ptr<QtHandlerQueue> queue_;
  std::unique_ptr<QtHandlerPump> pump_;
  std::unique_ptr<asio::io_context> worker_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

}  // namespace tesk
