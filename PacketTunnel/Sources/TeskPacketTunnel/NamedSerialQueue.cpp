/*
 * Runs jobs in submission order on one named thread. submit() appends under the mutex and wakes
 * the thread. The destructor sets closing; the thread still drains every queued job and returns
 * only when it wakes to an empty deque. The thread holds its own pointer to the shared state, so
 * once detached it never reads freed memory.
 */
#include "TeskPacketTunnel/NamedSerialQueue.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tesk {

// Shared with the thread, so a thread left to end by itself never touches a destroyed queue.
struct NamedSerialQueue::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  bool closing = false;
};

std::string NamedSerialQueue::threadName(const std::string& name) {
  constexpr std::size_t linuxLimit = 15;
  return name.substr(0, linuxLimit);
}

NamedSerialQueue::NamedSerialQueue(const std::string& name) : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, shortName = threadName(name)] {
    pthread_setname_np(pthread_self(), shortName.c_str());
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->closing || !state->jobs.empty(); });
        if (state->jobs.empty()) return;
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
      }
      // Runs outside the lock, so a job can submit further jobs without deadlocking.
      job();
    }
  });
}

NamedSerialQueue::~NamedSerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
  // join() on the calling thread itself throws resource_deadlock_would_occur, so here the thread
  // is detached and finishes the remaining jobs on its own.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void NamedSerialQueue::submit(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->changed.notify_one();
}

}  // namespace tesk
