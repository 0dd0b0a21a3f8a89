// One thread that runs posted jobs in order, there only while it has jobs.
#pragma once

#include <pthread.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace ovpn {

// The jobs run one at a time, in the order posted. The thread starts with a job and ends when it
// has none left, so its stack goes back to the system between jobs (a renegotiation's handshake
// comes once an hour, and its few milliseconds of work need no thread kept for it). The destructor
// lets the running job finish, drops those not started (destroying them on the destroying thread)
// and joins.
// A job's own work runs at batch priority (SCHED_BATCH): the scheduler treats it as CPU-bound
// work that takes the CPU from no other thread (ours or an application's) when it wakes, so a
// job's few milliseconds of public-key arithmetic give way first. Batch priority keeps the usual
// weight: on CPUs that others keep busy a job still gets its fair share and ends in bounded time.
// Idle priority (SCHED_IDLE) would leave it waiting for as long as others keep every CPU busy, and
// taking a thread back out of it needs CAP_SYS_NICE or a nice limit, which the tunnel service does
// not have; every change made here (to batch priority and back) needs no privilege.
// Only a job's own work runs at batch priority: the thread takes the queue's lock, and runs what
// a job hands back to others (`then`, which may take their locks), at the usual priority, and so
// does a job that someone waits for (hurry(), the destructor). post() never waits for a thread
// that is ending: a new thread takes the job, and ended threads are joined once they are gone
// (post() looks without waiting) or by the destructor.
class JobThread {
 public:
  // `threadEnded` (for tests) runs on each thread as its very last act, after it let go of its
  // jobs and of the lock.
  explicit JobThread(std::function<void()> threadEnded = {});
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Runs `job` at batch priority and then `then` (when given) at the usual priority, on the
  // thread. False when the thread cannot be started (both are then dropped). Never waits for a
  // job or for a thread.
  bool post(std::function<void()> job, std::function<void()> then = {});

  // Someone waits for the running job: its thread runs at the usual priority until it ends (the
  // next thread's job starts at batch priority again). Never waits.
  void hurry();

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> then;
  };
  static void* start(void* self);
  void loop();
  // Runs `work` at batch priority unless the thread is hurried, and returns to the usual one.
  void runInBackground(const std::function<void()>& work);
  // Joins the threads that have exited, without waiting for any; under the lock.
  void reapEnded();
  // hurry() under the lock.
  void hurryLocked();

  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool running_ = false;  // the newest thread takes jobs; once false, it has ended or is ending
  std::vector<pthread_t> threads_;  // started and not joined yet; the newest is last
  // The newest thread runs, or is to run, at the usual priority; read off the lock by that thread.
  std::atomic<bool> hurried_{false};
  std::function<void()> threadEnded_;
};

}  // namespace ovpn
