/*
 * Runs posted jobs on a thread of its own, which blocks in poll() on an eventfd and on at most one
 * watched descriptor. The queue and its Posters share a State. post() appends under the mutex and
 * bumps the eventfd. Each time it wakes, the thread drains the whole backlog and then serves the
 * watcher. close() marks the state closing, wakes the thread and joins it.
 */
#include "TeskSupport/SerialQueue.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

namespace tesk {

// Shared with the thread, so a thread left to end by itself never touches a destroyed queue.
struct SerialQueue::State {
  explicit State(int fd) : wakeFD(fd) {}
  ~State() { ::close(wakeFD); }

  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      if (closing) return false;
      jobs.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    // Writes add to the eventfd counter, so any number of posts before a wake cost one read.
    [[maybe_unused]] auto ignored = ::write(wakeFD, &one, sizeof one);
    return true;
  }

  const int wakeFD;
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool closing = false;
  // The thread's own.
  int watchFD = -1;
  std::function<void()> onReadable;
  std::function<void()> onWritable;
};

bool SerialQueue::Poster::post(std::function<void()> job) const {
  auto state = std::static_pointer_cast<SerialQueue::State>(state_.lock());
  return state && state->post(std::move(job));
}

std::string SerialQueue::threadName(const std::string& name) {
  constexpr std::size_t linuxLimit = 15;
  return name.substr(0, linuxLimit);
}

SerialQueue::SerialQueue(const std::string& name) {
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  state_ = std::make_shared<State>(wake);
  thread_ = std::thread([state = state_, shortName = threadName(name)] {
    pthread_setname_np(pthread_self(), shortName.c_str());
    for (;;) {
      const short watched = state->onWritable ? POLLIN | POLLOUT : POLLIN;
      // poll ignores an entry whose descriptor is negative, so with watchFD at -1 the thread waits
      // only for posts.
      pollfd fds[2] = {{state->wakeFD, POLLIN, 0}, {state->watchFD, watched, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        // The read resets the counter to zero, so the next poll blocks until another post.
        [[maybe_unused]] auto ignored = ::read(state->wakeFD, &count, sizeof count);
      }
      std::deque<std::function<void()>> jobs;
      bool closing = false;
      {
        std::lock_guard lock(state->mutex);
        // Swapping the backlog out lets jobs run without the lock, so a job can post without
        // deadlock; its job runs on a later round.
        jobs.swap(state->jobs);
        closing = state->closing;
      }
      for (auto& job : jobs) job();
      // While closing, the watcher is skipped, and the thread ends once the jobs it took have run
      // and none are left.
      if (closing) {
        std::lock_guard lock(state->mutex);
        if (state->jobs.empty()) break;
        continue;
      }
      if (state->watchFD >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) &&
          state->onWritable) {
        // The action is taken out before it runs, so it fires once, and calling whenWritable
        // inside it arms a new one.
        std::exchange(state->onWritable, nullptr)();
      }
      if (state->watchFD >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) &&
          state->onReadable) {
        state->onReadable();
      }
    }
    state->onReadable = nullptr;
    state->onWritable = nullptr;
  });
}

SerialQueue::~SerialQueue() {
  close();
}

bool SerialQueue::post(std::function<void()> job) {
  return state_->post(std::move(job));
}

SerialQueue::Poster SerialQueue::poster() const {
  Poster p;
  p.state_ = state_;
  return p;
}

bool SerialQueue::onQueue() const {
  return thread_.get_id() == std::this_thread::get_id();
}

void SerialQueue::watch(int fd, std::function<void()> onReadable) {
  state_->watchFD = fd;
  state_->onReadable = fd >= 0 ? std::move(onReadable) : nullptr;
  if (fd < 0) state_->onWritable = nullptr;
}

void SerialQueue::whenWritable(std::function<void()> onWritable) {
  if (state_->watchFD >= 0) state_->onWritable = std::move(onWritable);
}

void SerialQueue::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(state_->wakeFD, &one, sizeof one);
  if (!thread_.joinable()) return;
  // A thread cannot join itself, so on the queue's own thread it detaches; the lambda's captured
  // State keeps the wake descriptor alive.
  if (onQueue()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace tesk
