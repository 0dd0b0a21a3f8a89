#include "ovpn/JobThread.hpp"

#include <sched.h>

namespace ovpn {

JobThread::JobThread(std::function<void()> threadEnded) : threadEnded_(std::move(threadEnded)) {}

JobThread::~JobThread() {
  std::deque<Job> dropped;
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The running job is waited for now; done before a post can fail, so a job that sees its
    // post fail already runs at the usual priority.
    hurryLocked();
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

bool JobThread::post(std::function<void()> job, std::function<void()> then) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (!running_) {
    reapEnded();
    threads_.reserve(threads_.size() + 1);
    // Before the thread starts: it reads the flag without the lock.
    hurried_ = false;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &JobThread::start, this) != 0) return false;
    threads_.push_back(thread);
    running_ = true;
  }
  jobs_.push_back({std::move(job), std::move(then)});
  return true;
}

void JobThread::hurry() {
  std::lock_guard lock(mutex_);
  hurryLocked();
}

void JobThread::hurryLocked() {
  hurried_ = true;
  // The newest thread runs the job; older ones still on their way out are waited for by the
  // destructor. A thread that has not lowered itself yet sees hurried_ and stays where it is; one
  // that has exited refuses (ESRCH), which leaves nothing to do. Leaving batch priority needs no
  // privilege.
  const sched_param usual{};
  for (pthread_t t : threads_) pthread_setschedparam(t, SCHED_OTHER, &usual);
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
  {
    // Started with a job queued under the same lock, so there is one to take. The lock is taken
    // at the usual priority only.
    std::unique_lock lock(mutex_);
    while (!stopping_ && !jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      runInBackground(job.work);
      if (job.then) job.then();
      job = {};  // what it holds is released off the lock, on this thread
      lock.lock();
    }
    running_ = false;
  }
  // The destructor joins this thread before the hook goes away.
  if (threadEnded_) threadEnded_();
}

void JobThread::runInBackground(const std::function<void()>& work) {
  // Neither change needs a privilege; should one fail anyway, the work still runs, only at the
  // usual priority.
  const sched_param param{};
  bool lowered = false;
  if (!hurried_) {
    lowered = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
    // A hurry() between the look and the change raised a thread that was not lowered yet.
    if (lowered && hurried_) pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  }
  work();
  if (lowered) pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

}  // namespace ovpn
