#include "ovpn/JobThread.hpp"

#include <sched.h>

#include <cerrno>

namespace ovpn {

JobThread::JobThread(std::function<void()> threadEnded, bool idle)
    : threadEnded_(std::move(threadEnded)), idle_(idle) {}

JobThread::~JobThread() {
  std::deque<std::function<void()>> dropped;
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

bool JobThread::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (!running_) {
    reapEnded();
    threads_.reserve(threads_.size() + 1);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &JobThread::start, this) != 0) return false;
    threads_.push_back(thread);
    running_ = true;
  }
  jobs_.push_back(std::move(job));
  return true;
}

void JobThread::reapEnded() {
  // The newest thread ran out of jobs (running_ is false), so none of these takes jobs any more;
  // one still on its way out stays for a later look or for the destructor.
  std::erase_if(threads_, [](pthread_t t) { return pthread_tryjoin_np(t, nullptr) == 0; });
}

void* JobThread::start(void* self) {
  static_cast<JobThread*>(self)->loop();
  return nullptr;
}

void JobThread::loop() {
  // Lowering the thread's own priority needs no privilege; should it fail anyway, the jobs still
  // run, only at the usual priority. A new thread starts at the usual priority and may have taken
  // the CPU from a thread that was running there; the change of policy does not by itself give it
  // back until the next scheduler tick, milliseconds later, so the thread steps aside once.
  const sched_param idle{};
  if (idle_ && pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) == 0) sched_yield();
  {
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
  // The destructor joins this thread before the hook goes away.
  if (threadEnded_) threadEnded_();
}

}  // namespace ovpn
