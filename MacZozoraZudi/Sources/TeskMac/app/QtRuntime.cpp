#include "TeskMac/app/QtRuntime.hpp"

#include <pthread.h>

#include <QEvent>
#include <QObject>

#include "TeskSupport/ThreadAnswer.hpp"

namespace tesk {

// Receives the queue's events on the GUI thread.
class QtHandlerPump final : public QObject {
 public:
  explicit QtHandlerPump(std::shared_ptr<QtHandlerQueue> queue) : queue_(std::move(queue)) {}

  bool event(QEvent* event) override {
    if (event->type() == QtHandlerQueue::eventType()) {
      queue_->runPending();
      return true;
    }
    return QObject::event(event);
  }

 private:
  std::shared_ptr<QtHandlerQueue> queue_;
};

QtRuntime::QtRuntime()
    : queue_(std::make_shared<QtHandlerQueue>()),
      pump_(std::make_unique<QtHandlerPump>(queue_)),
      worker_(std::make_unique<asio::io_context>(1)) {
  queue_->attach(pump_.get());
  guard_.emplace(worker_->get_executor());
  thread_ = std::thread([io = worker_.get()] {
    pthread_setname_np(pthread_self(), "brenn.teskvpn.io");
    io->run();
  });
}

QtRuntime::~QtRuntime() {
  shutdown();
  // Pending operations (timer waits, socket reads) hold coroutine frames; destroying the context
  // destroys them. Anything they queue meanwhile is dropped by the closed queue.
  worker_.reset();
  queue_->close();
}

Executor QtRuntime::executor() const {
  return Executor(qtExecutor());
}

QtExecutor QtRuntime::qtExecutor() const {
  return QtExecutor(queue_, *worker_);
}

void QtRuntime::shutdown() {
  if (thread_.joinable()) {
    guard_.reset();
    worker_->stop();
    thread_.join();
  }
  // Threads nobody joins resume their waiters through the worker's gate, then this queue. The
  // gate closes first: its waiters are destroyed here, on the GUI thread, and an answer that
  // comes later finds it closed, rather than finding the queue closed and destroying its
  // waiter's coroutine frames on the answering thread while this thread tears the views down.
  endThreadAnswerWaits(*worker_);
  queue_->close();
}

}  // namespace tesk
