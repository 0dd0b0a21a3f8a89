#include "TeskMac/app/QtExecutor.hpp"

#include <QCoreApplication>
#include <QEvent>

namespace tesk {

int QtHandlerQueue::eventType() {
  static const int type = QEvent::registerEventType();
  return type;
}

void QtHandlerQueue::push(UniqueFunction handler) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    return;  // `handler` is destroyed here, outside the lock
  }
  handlers_.push_back(std::move(handler));
  if (!eventPosted_ && receiver_ != nullptr) {
    eventPosted_ = true;
    QCoreApplication::postEvent(receiver_, new QEvent(static_cast<QEvent::Type>(eventType())));
  }
}

void QtHandlerQueue::attach(QObject* receiver) {
  std::lock_guard lock(mutex_);
  receiver_ = receiver;
  if (!handlers_.empty() && !eventPosted_ && !closed_) {
    eventPosted_ = true;
    QCoreApplication::postEvent(receiver_, new QEvent(static_cast<QEvent::Type>(eventType())));
  }
}

void QtHandlerQueue::runPending() {
  std::deque<UniqueFunction> batch;
  {
    std::lock_guard lock(mutex_);
    eventPosted_ = false;
    if (closed_) return;
    batch.swap(handlers_);
  }
  while (!batch.empty()) {
    auto handler = std::move(batch.front());
    batch.pop_front();
    if (closed()) return;  // a handler closed the queue: drop the rest of the batch
    handler();
  }
}

void QtHandlerQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    receiver_ = nullptr;
  }
  // Destroying a handler can destroy a coroutine frame whose destructors push again; those
  // pushes are dropped at once because the queue is closed.
  for (;;) {
    std::deque<UniqueFunction> dropped;
    {
      std::lock_guard lock(mutex_);
      if (handlers_.empty()) break;
      dropped.swap(handlers_);
    }
  }
}

bool QtHandlerQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace tesk
