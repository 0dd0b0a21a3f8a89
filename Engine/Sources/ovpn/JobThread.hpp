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
// The thread runs at idle priority (SCHED_IDLE): its jobs are work that no one waits on by the
// millisecond, and any other thread that wakes on its CPU (ours or an application's) runs at
// once instead of queueing behind a job's few milliseconds of public-key arithmetic. For the same
// reason post() never waits for a thread that is ending: at idle priority its last steps may wait
// for the CPU for as long as others keep it busy. A new thread takes the job, and ended threads are
// joined once they are gone (post() looks without waiting) or by the destructor.
// Once someone waits for the running job (hurry(), the destructor), its thread goes back to the
// usual priority: at idle priority it may otherwise wait for a CPU for as long as others keep
// every one busy, seconds at a time. Only a job's own work runs at idle priority: the thread takes
// the queue's lock, and runs what a job hands back to others (`then`, which may take their locks),
// at the usual priority, since a thread that others wait for on a lock must not wait for a CPU
// without end. Leaving idle priority needs CAP_SYS_NICE (the tunnel service has it) or a nice
// limit that allows the usual priority; without either the thread stays at idle priority and is
// waited for as before.
class JobThread {
 public:
  // `threadEnded` (for tests) runs on each thread as its very last act, after it let go of its
  // jobs and of the lock. `idle` false (for tests of what does not depend on the priority) keeps
  // the threads at the usual priority: at idle priority each new thread waits for a CPU that
  // others leave free, which on a machine kept busy may take seconds.
  explicit JobThread(std::function<void()> threadEnded = {}, bool idle = true);
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Runs `job` at idle priority and then `then` (when given) at the usual priority, on the
  // thread. False when the thread cannot be started (both are then dropped). Never waits for a
  // job or for a thread.
  bool post(std::function<void()> job, std::function<void()> then = {});

  // Someone waits for the running job: its thread runs at the usual priority until it ends (the
  // next thread starts at idle priority again). Never waits.
  void hurry();

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> then;
  };
  static void* start(void* self);
  void loop();
  // Runs `work` at idle priority unless the thread is hurried, and returns to the usual one.
  void runAtIdlePriority(const std::function<void()>& work);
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
  const bool idle_;
};

}  // namespace ovpn
