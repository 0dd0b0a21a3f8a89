// One thread that runs posted jobs in order, there only while it has jobs.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ovpn {

// The jobs run one at a time, in the order posted. The thread starts with a job and ends when it
// has none left, so its stack goes back to the system between jobs (a renegotiation's handshake
// comes once an hour, and its few milliseconds of work need no thread kept for it). The destructor
// lets the running job finish, drops those not started (destroying them on the destroying thread)
// and joins.
// The thread runs at idle priority (SCHED_IDLE): its jobs are work that no one waits on by the
// millisecond, and any other thread that wakes on its CPU (ours or an application's) runs at
// once instead of queueing behind a job's few milliseconds of public-key arithmetic.
class JobThread {
 public:
  JobThread() = default;
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // False when the thread cannot be started (the job is then dropped).
  bool post(std::function<void()> job);

 private:
  void loop();

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool running_ = false;  // the thread takes jobs; once false, it has ended or is ending
  std::thread thread_;
};

}  // namespace ovpn
