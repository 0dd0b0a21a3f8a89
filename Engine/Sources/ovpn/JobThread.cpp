#include "ovpn/JobThread.hpp"

#include <pthread.h>
#include <sched.h>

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
  // Lowering the thread's own priority needs no privilege; should it fail anyway, the jobs still
  // run, only at the usual priority. A new thread starts at the usual priority and may have taken
  // the CPU from a thread that was running there; the change of policy does not by itself give it
  // back until the next scheduler tick, milliseconds later, so the thread steps aside once.
  const sched_param idle{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) == 0) sched_yield();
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
