// One thread that runs posted jobs in order, started with the first job.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ovpn {

// The jobs run one at a time on the thread, in the order posted. The destructor lets the running
// job finish, drops those not started (destroying them on the destroying thread) and joins.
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
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ovpn
