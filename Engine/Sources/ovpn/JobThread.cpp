#include "ovpn/JobThread.hpp"

#include <system_error>

namespace ovpn {

JobThread::~JobThread() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  if (thread_.joinable()) thread_.join();
}

bool JobThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (!running_) {
      // A thread that ran out of jobs cleared running_ in its last hold of the lock, so this
      // join waits at most for its return.
      if (thread_.joinable()) thread_.join();
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        return false;
      }
      running_ = true;
    }
    jobs_.push_back(std::move(job));
  }
  return true;
}

void JobThread::loop() {
  // Started with a job queued under the same lock, so there is one to take.
  std::unique_lock lock(mutex_);
  while (!stopping_ && !jobs_.empty()) {
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what it holds is released off the lock, on this thread
    lock.lock();
  }
  running_ = false;
}

}  // namespace ovpn
